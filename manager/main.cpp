// R7KManager: the token owner's manager. Runs once per user; the program ends when its window closes.
#include <QApplication>

#include "manager_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return r7k::manager::RunManager(std::vector<std::string>(argv, argv + argc));
}
