# The program: build/QuorvelApp, with Resources/ beside it and libFaceLandmarker found through its run-path.
quorvel_library(quorvel_app SOURCES NimbrelApp.cpp LIBS quorvel_shell quorvel_gestures quorvel_platform_x11)
add_executable(QuorvelApp main.cpp)
target_link_libraries(QuorvelApp PRIVATE quorvel_app)
quorvel_warnings(QuorvelApp)
set_target_properties(QuorvelApp PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
  BUILD_RPATH "$ORIGIN/lib" INSTALL_RPATH "$ORIGIN/lib")
