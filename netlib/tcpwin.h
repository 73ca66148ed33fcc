// Module tcpwin: the windowed mode of the kit's TCP, chosen for a whole
// program before its connections open. Off (0), every connection sends one
// piece at a time and advertises a window of 1072; on, every connection
// sends and receives with a sliding window of the chosen size.
#pragma once
#include <cstdint>
#include <string>

// Smallest window the mode takes: four default-sized segments, so that
// duplicate acknowledgements can still report a loss.
constexpr uint32_t TCPWIN_SMALLEST = 2144;
constexpr uint32_t TCPWIN_LARGEST = 65535;  // what the 16-bit window field carries

// The window for connections opened from now on; 0 switches the mode off.
// Values outside 0 and TCPWIN_SMALLEST..TCPWIN_LARGEST are refused (false).
bool TCPWin_SetSize(uint32_t Bytes);
uint16_t TCPWin_Size();

// Reads the value of a --tcp-window option: a decimal number, 0 or within
// the range above. False with a message for the user in Error.
bool TCPWin_ParseOption(const std::string& Text, uint16_t& Bytes, std::string& Error);
