# The gesture detector with stand-ins for everything around it.
quorvel_test(detector_tests
  SOURCES DetectorConstructionTest.cpp PipelineTest.cpp ModeActionsTest.cpp DragTapTest.cpp
  LIBS quorvel_gestures LABELS gestures)

# The platform pieces the detector stands on: capture and the cue sounds.
quorvel_test(detector_platform_tests
  SOURCES CaptureTest.cpp CueSoundTest.cpp
  LIBS quorvel_platform_capture quorvel_platform_sound quorvel_cue_sounds LABELS gestures platform)
add_dependencies(detector_platform_tests cue_sounds)

# End to end with the real face models and a real recording played by the file camera.
quorvel_test(detector_video_e2e_tests SOURCES DetectorVideoE2ETest.cpp
  LIBS quorvel_gestures Qt6::Widgets LABELS gestures models e2e DISPLAY TIMEOUT 600)
add_dependencies(detector_video_e2e_tests cue_sounds)

# A stand-in for the FaceLandmarker library that replays blink scores and mouth openings from a script, in
# a folder of its own so that a run can put it ahead of the real one on the library path.
add_library(ScriptedFaceLandmarker SHARED scripted_face_landmarker/ScriptedFaceLandmarker.cpp)
target_include_directories(ScriptedFaceLandmarker PRIVATE "${CMAKE_SOURCE_DIR}/FaceLandmarker/include")
set_target_properties(ScriptedFaceLandmarker PROPERTIES
  OUTPUT_NAME FaceLandmarker
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/scripted_face_landmarker")
quorvel_warnings(ScriptedFaceLandmarker)

# The detector as the program runs it, printing what it does; started by the scripted end-to-end test.
add_executable(detector_host detector_host.cpp)
target_link_libraries(detector_host PRIVATE quorvel_gestures quorvel_platform_x11 Qt6::Widgets)
target_include_directories(detector_host PRIVATE "${CMAKE_SOURCE_DIR}")
quorvel_warnings(detector_host)

# The probe window is defined in tests/tools, after this folder: wire the test once everything is known.
set(_here "${CMAKE_CURRENT_SOURCE_DIR}")
function(quorvel_detector_scripted_e2e_test here)
  if(NOT TARGET probe_window)
    return()
  endif()
  quorvel_test(detector_scripted_e2e_tests SOURCES "${here}/DetectorScriptedE2ETest.cpp"
    LIBS quorvel_platform_x11 Qt6::Core LABELS gestures e2e DISPLAY TIMEOUT 600)
  target_compile_definitions(detector_scripted_e2e_tests PRIVATE
    QUORVEL_PROBE_WINDOW="$<TARGET_FILE:probe_window>"
    QUORVEL_DETECTOR_HOST="$<TARGET_FILE:detector_host>"
    QUORVEL_SCRIPTED_LANDMARKER_DIR="$<TARGET_FILE_DIR:ScriptedFaceLandmarker>")
  add_dependencies(detector_scripted_e2e_tests probe_window detector_host ScriptedFaceLandmarker cue_sounds)
endfunction()
# (Arguments of a deferred call are expanded when it runs: pass the folder as a literal.)
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL quorvel_detector_scripted_e2e_test [[${_here}]])")
