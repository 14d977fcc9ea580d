// The status texts for an exchange that went wrong, naming the device by its address text. The
// window and the command-line companion report in the same words.
#pragma once

#include <string>
#include <string_view>

namespace control {

// Every settings command, the status query and Identify wait this long for their reply.
inline constexpr int kCommandTimeoutSeconds = 3;

// For a wait that did not find a reply: -1 the wait failed, 0 it timed out.
std::string WaitFailedText(int waitResult, std::string_view address);
std::string ConnectionErrorText(int socketError, std::string_view address);
std::string IncompleteStatusText(std::string_view address);

}  // namespace control
