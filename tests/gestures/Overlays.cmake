quorvel_test(overlay_tests SOURCES WinkProgressOverlayTest.cpp ModeHUDTest.cpp
  LIBS quorvel_overlays LABELS gestures)
