// main of the event-loop tests: a QCoreApplication on the main thread, then GoogleTest.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "task_support.hpp"

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  UseTestServices();
  return RUN_ALL_TESTS();
}
