# The gesture detector with stand-ins for everything around it.
quorvel_test(detector_tests
  SOURCES DetectorConstructionTest.cpp PipelineTest.cpp ModeActionsTest.cpp DragTapTest.cpp
  LIBS quorvel_gestures LABELS gestures)

# The platform pieces the detector stands on: capture and the cue sounds.
quorvel_test(detector_platform_tests
  SOURCES CaptureTest.cpp CueSoundTest.cpp
  LIBS quorvel_platform_capture quorvel_platform_sound quorvel_cue_sounds LABELS gestures platform)
add_dependencies(detector_platform_tests cue_sounds)
