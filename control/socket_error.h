// A socket the system would not give: the call that refused it, and the system's error number.
#pragma once

namespace control {

struct SocketError {
    enum class Call { Socket, Connect };
    Call call;
    int errorNumber;
};

}  // namespace control
