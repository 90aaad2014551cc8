# The gesture detector: construction, camera wiring, the per-frame pipeline, mode and scroll actions,
# the drag tap and the cues; and the cue sounds, generated at build time into the Resources folder.
quorvel_library(quorvel_gestures
  SOURCES FaceLandmarkDetector.cpp DetectorDefaults.cpp
  LIBS quorvel_gesture_state quorvel_input quorvel_landmarker quorvel_dictation quorvel_overlays
       quorvel_platform_capture quorvel_platform_sound quorvel_platform_tap quorvel_platform_vision)

quorvel_library(quorvel_cue_sounds SOURCES CueSounds.cpp LIBS quorvel_platform_sound)
add_executable(quorvel_make_cues make_cues.cpp)
target_link_libraries(quorvel_make_cues PRIVATE quorvel_cue_sounds)
target_include_directories(quorvel_make_cues PRIVATE "${CMAKE_SOURCE_DIR}")
quorvel_warnings(quorvel_make_cues)

set(_cues click beep_up beep_down pingbing softbuzz)
list(TRANSFORM _cues PREPEND "${QUORVEL_RESOURCES_DIR}/" OUTPUT_VARIABLE _cue_files)
list(TRANSFORM _cue_files APPEND ".wav")
add_custom_command(OUTPUT ${_cue_files}
  COMMAND quorvel_make_cues "${QUORVEL_RESOURCES_DIR}"
  DEPENDS quorvel_make_cues
  COMMENT "Generating the sound cues")
add_custom_target(cue_sounds ALL DEPENDS ${_cue_files})
# Links of resources come first, so that a cue the user placed in QuorvelApp/Resources wins.
add_dependencies(cue_sounds resources)
