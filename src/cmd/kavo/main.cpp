#include "cmd/kavo/app.h"

int main(int argc, char** argv) {
  return kavo::cmd::runMain(argc, argv);
}
