#pragma once
// Folders and files of this checkout that a test reaches by path. Each test program that needs
// some of them gets a small generated source in its build folder that defines those
// (ostrel_test_paths in the top CMakeLists.txt), so that the test's own objects name no path
// of the checkout and come from the compiler cache in any other checkout too.
namespace test_paths {
extern const char kSourceDir[];    // the checkout
extern const char kUiTestDir[];    // tests/ui: the stand-in portal
extern const char kTestScripts[];  // the folder of the test's scripts and bus configuration
extern const char kScreenshots[];  // where window tests save what they drew
extern const char kIcon[];         // the application's scalable icon in the build tree
extern const char kLogreader[];    // the benchmark's log reader program
extern const char kServerProto[];  // the service's state message definitions
}  // namespace test_paths
