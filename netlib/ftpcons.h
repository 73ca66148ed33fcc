// Module ftpcons: what the FTP server's console shows of the conversation.
// Text from a client is hostile: control bytes are shown escaped, so a client
// cannot drive the operator's terminal, and a password never reaches it.
#pragma once
#include <string>
#include <string_view>

// What the console shows of a text that came from a client or is sent to
// one: control bytes other than CR, LF and TAB, and DEL, as \xNN escapes;
// a line whose verb is PASS as the bare verb.
std::string FTP_ConsoleText(std::string_view Text);
// True for a line whose verb is PASS: blanks and control characters may come
// first, the verb in any case, then the end of the line or a blank.
bool FTP_IsPassLine(std::string_view Line);
// FTP_ConsoleText with "[Tag] " in front of every line that is not empty,
// so that the lines of concurrent sessions can be told apart.
std::string FTP_ConsoleTagged(std::string_view Tag, std::string_view Text);
