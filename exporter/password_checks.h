// Basic authentication's password checks, off the thread that serves: bcrypt is slow by design (a
// quarter of a second at cost 12), so a check runs on a small pool of workers, no more than the
// cores, while the request waits. A password that matched once is known again at once (kept as a
// salted SHA-256 of it, the password itself kept nowhere). One client address has at most
// kChecksPerAddress checks in flight, so that it cannot queue unbounded work; the same
// credentials asked again while their check runs wait for that check instead of starting
// another. A user nobody configured costs a check against a hash of the same cost, as a wrong
// password does, so that the time taken tells no names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QSocketNotifier;

namespace exporter {

inline constexpr unsigned kChecksPerAddress = 4;

class PasswordChecks {
public:
    // `users`: name -> bcrypt hash, at least one.
    explicit PasswordChecks(const std::map<std::string, std::string>& users);
    // Checks under way are dropped: their workers end on their own, no one waits for them.
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks&) = delete;
    PasswordChecks& operator=(const PasswordChecks&) = delete;

    enum class Verdict {
        Granted,
        Refused,
        Waiting,  // `done` tells, later, on this thread
        Busy,  // the client address has kChecksPerAddress checks in flight already
    };
    // `client` names the client's address (any bytes that tell addresses apart).
    Verdict Check(const std::string& user, const std::string& password, const std::string& client,
                  std::function<void(bool granted)> done);

    struct Pool;

private:
    std::string Digest(const std::string& password) const;
    void Deliver();

    const std::map<std::string, std::string> users_;
    std::string unknownUserHash_;  // a salt of the users' cost, matched by no password
    std::array<uint32_t, 4> digestSalt_{};
    std::map<std::string, std::string> verified_;  // user -> Digest(password)

    // A check in flight, keyed by user and Digest(password), with the requests that wait for it.
    struct InFlight {
        uint64_t id;
        std::string client;  // whose request started it
        std::vector<std::function<void(bool)>> waiting;
    };
    std::map<std::pair<std::string, std::string>, InFlight> inFlight_;
    std::map<std::string, unsigned> inFlightByClient_;
    uint64_t lastId_ = 0;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<QSocketNotifier> finished_;
};

}  // namespace exporter
