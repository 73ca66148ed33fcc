#include "pc/console.h"

#include <unistd.h>

// Placeholder until the console lands: output only, no keys.
namespace {
int gOut = 1;
}
void CON_Start(int, int outputFd) { gOut = outputFd; }
void CON_Stop() {}
void CON_Write(std::string_view text) {
  ssize_t n = write(gOut, text.data(), text.size());
  (void)n;
}
void CON_ClrScr() {}
bool CON_KeyPressed() { return false; }
uint8_t CON_ReadKey() { return CON_KEY_ESC; }
int CON_WaitFd() { return -1; }
void CON_InjectKeys(std::string_view) {}
