/*
 * Keeps a Station alive around runStation, whose result is the exit status.
 */
#include "frame/startup.h"
#include "frame/wiring.h"

int main(int argc, char** argv) {
  zf::Station station;
  return zf::runStation(argc, argv);
}
