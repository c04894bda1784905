#include "platform/log.h"

int main() {
  platform::log::Print("velmora: not serving yet");
  return 0;
}
