/*
 * Program entry point: hands argc and argv to NimbrelApp::main.
 */
#include "QuorvelApp/shell/NimbrelApp.h"

int main(int argc, char** argv) { return quorvel::NimbrelApp::main(argc, argv); }
