/*
 * Words failed exchanges as status texts ending in the device's address; only a negative wait
 * result reads as an error, while zero or more reads as a time-out.
 */
#include "exchange_texts.h"

namespace control {

std::string WaitFailedText(int waitResult, std::string_view address)
{
    return std::string(waitResult < 0 ? "Connection error on " : "Connection timed out on ") +
           std::string(address);
}

std::string ConnectionErrorText(int socketError, std::string_view address)
{
    return "Connection error " + std::to_string(socketError) + " on " + std::string(address);
}

std::string IncompleteStatusText(std::string_view address)
{
    return "Incomplete status reply from " + std::string(address);
}

}  // namespace control
