# The wink progress ring and the mode HUD: Qt Widgets windows over the desktop.
quorvel_library(quorvel_overlays
  SOURCES WinkProgressOverlay.cpp WinkProgressRing.cpp ModeHUD.cpp ModeHUDContent.cpp VisualEffectBackground.cpp
  LIBS quorvel_platform Qt6::Widgets)
