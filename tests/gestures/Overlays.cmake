quorvel_test(overlay_tests SOURCES WinkProgressOverlayTest.cpp ModeHUDTest.cpp
  LIBS quorvel_overlays LABELS gestures)

# On a real X server with a compositor: screenshots and clicks through the ring.
quorvel_test(overlay_display_tests SOURCES OverlayDisplayTest.cpp OverlayX11.cpp
  LIBS quorvel_overlays X11::X11 X11::Xtst LABELS gestures DISPLAY)
