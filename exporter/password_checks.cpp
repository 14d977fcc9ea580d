/*
 * Checks passwords against bcrypt hashes on worker threads, so that the slow hashing does not hold
 * up the event loop. Check answers at once for a password already verified, joins a check already
 * running for the same user and password, or queues a new one in the Pool. A worker hashes it and
 * signals an eventfd, whose notifier runs Deliver on the event loop to tell everyone waiting. The
 * Pool's changing members are guarded by its mutex; the maps of users, verified digests and
 * running checks are touched only by the serving thread and need no lock.
 */
#include "password_checks.h"

#include "web_config.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <crypt.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace exporter {

namespace {

using namespace std::chrono_literals;

// A worker with nothing to do this long ends; the next check starts one again.
constexpr auto kIdleWorkerLife = 30s;

// The bcrypt cost of a hash ("$2b$12$..."), 0 when it has none.
unsigned CostOf(const std::string& hash)
{
    // For "$2b$12$..." characters 4 and 5 are "12", giving 12. The size test also keeps substr
    // from throwing on a short string.
    return hash.size() > 6 ? unsigned(std::atoi(hash.substr(4, 2).c_str())) : 0;
}

}  // namespace

// What the workers share with the serving thread; each worker holds it too, so that one still
// hashing when the checks end touches nothing freed.
struct PasswordChecks::Pool {
    struct Job {
        uint64_t id;
        std::string password, hash;
    };
    struct Result {
        uint64_t id;
        bool matches;
    };

    ~Pool()
    {
        if (finished >= 0)
            ::close(finished);
    }

    // The caller holds the mutex. The eventfd adds up the writes, so several results may reach
    // Deliver as one wake-up.
    void Finish(Result result)
    {
        results.push_back(result);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(finished, &one, sizeof one);
    }

    static void Work(const std::shared_ptr<Pool>& pool)
    {
        std::unique_lock lock(pool->mutex);
        for (;;) {
            // `idle` counts the workers inside the wait, and Start compares it with the queue to
            // decide on a new thread.
            ++pool->idle;
            // False only when the time ran out with no job and no stop; a job that came at the
            // last moment is still taken.
            const bool woken = pool->jobsWaiting.wait_for(
                lock, kIdleWorkerLife, [&pool] { return pool->stopping || !pool->jobs.empty(); });
            --pool->idle;
            if (!woken || pool->stopping)
                break;
            const Job job = std::move(pool->jobs.front());
            pool->jobs.pop_front();
            lock.unlock();
            // Hashed without the lock, so that other workers and the serving thread can go on
            // meanwhile.
            const bool matches = PasswordMatches(job.password, job.hash);
            lock.lock();
            // Once the checks have ended nobody reads results, so this one is dropped.
            if (!pool->stopping)
                pool->Finish({job.id, matches});
        }
        --pool->workers;
    }

    // Queues the check, starting a worker when none is free and the cores allow one more.
    static void Start(const std::shared_ptr<Pool>& pool, Job job)
    {
        std::lock_guard lock(pool->mutex);
        pool->jobs.push_back(std::move(job));
        // A woken worker counts as idle until it has the lock, but its job is still queued then
        // too. With one idle worker and two jobs queued, 1 < 2 starts another thread.
        if (pool->idle < pool->jobs.size() && pool->workers < pool->maxWorkers) {
            try {
                // The new thread waits for the mutex held here, so `workers` is raised before Work
                // can lower it.
                std::thread([pool] { Work(pool); }).detach();
                ++pool->workers;
            } catch (const std::system_error&) {
                // No thread to be had: the check runs here rather than never.
                if (pool->workers == 0) {
                    // The job just queued is at the back. When other workers exist it stays queued
                    // instead, and one of them takes it.
                    const Job here = std::move(pool->jobs.back());
                    pool->jobs.pop_back();
                    // Holds up the calling thread for one hash. The result still goes through the
                    // eventfd, so `done` is called from Deliver as for any other check.
                    pool->Finish({here.id, PasswordMatches(here.password, here.hash)});
                    return;
                }
            }
        }
        pool->jobsWaiting.notify_one();
    }

    // hardware_concurrency may return 0 when the number is not known, hence at least one.
    const unsigned maxWorkers = std::max(1u, std::thread::hardware_concurrency());
    const int finished = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // readable: results wait
    std::mutex mutex;
    std::condition_variable jobsWaiting;
    std::deque<Job> jobs;
    std::vector<Result> results;
    unsigned workers = 0, idle = 0;
    bool stopping = false;
};

PasswordChecks::PasswordChecks(const std::map<std::string, std::string>& users)
    : users_(users), pool_(std::make_shared<Pool>())
{
    // Random for each object, so the digests kept in memory mean nothing outside it.
    QRandomGenerator::system()->generate(digestSalt_.begin(), digestSalt_.end());
    unsigned cost = 0;
    for (const auto& [user, hash] : users_)
        cost = std::max(cost, CostOf(hash));
    // Makes a setting with the highest cost among the users, 12 for costs of 10 and 12, so that
    // checking an unknown name takes about as long as a known one and the time does not tell which
    // names exist.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting))
        unknownUserHash_ = setting;
    else
        unknownUserHash_ = users_.begin()->second;
    finished_ = std::make_unique<QSocketNotifier>(pool_->finished, QSocketNotifier::Read);
    QObject::connect(finished_.get(), &QSocketNotifier::activated, [this] { Deliver(); });
}

PasswordChecks::~PasswordChecks()
{
    // Idle workers wake and end; a worker still hashing ends after its hash. The threads are
    // detached, so nothing is joined here, and callers still waiting are not called.
    std::lock_guard lock(pool_->mutex);
    pool_->stopping = true;
    pool_->jobs.clear();
    pool_->jobsWaiting.notify_all();
}

// `done` is kept only when the verdict is Waiting; for Granted and Busy the returned value is the
// whole answer.
PasswordChecks::Verdict PasswordChecks::Check(const std::string& user, const std::string& password,
                                              const std::string& client,
                                              std::function<void(bool granted)> done)
{
    const std::string digest = Digest(password);
    if (const auto known = verified_.find(user); known != verified_.end()) {
        // Every byte compared, whichever differs first.
        unsigned char difference = known->second.size() != digest.size();
        for (size_t i = 0; i < std::min(digest.size(), known->second.size()); ++i)
            difference |= static_cast<unsigned char>(known->second[i] ^ digest[i]);
        if (difference == 0)
            return Verdict::Granted;
    }
    // The digest is part of the key, so another password for the same user is a check of its own.
    // Joining a running check costs no hashing and does not count towards the client's limit.
    const auto key = std::pair(user, digest);
    if (const auto running = inFlight_.find(key); running != inFlight_.end()) {
        running->second.waiting.push_back(std::move(done));
        return Verdict::Waiting;
    }
    unsigned& clientChecks = inFlightByClient_[client];
    if (clientChecks >= kChecksPerAddress)
        return Verdict::Busy;
    ++clientChecks;
    const auto hash = users_.find(user);
    const uint64_t id = ++lastId_;
    inFlight_.emplace(key, InFlight{id, client, {std::move(done)}});
    // An unknown user is hashed like any other rather than refused at once; Deliver turns the
    // result down whatever it is.
    Pool::Start(pool_, {id, password, hash == users_.end() ? unknownUserHash_ : hash->second});
    return Verdict::Waiting;
}

std::string PasswordChecks::Digest(const std::string& password) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(digestSalt_.data()),
                                qsizetype(sizeof digestSalt_)));
    hash.addData(QByteArrayView(password.data(), qsizetype(password.size())));
    return hash.result().toStdString();
}

void PasswordChecks::Deliver()
{
    uint64_t count = 0;
    // Resets the counter before the results are taken. In the other order, a result added in
    // between would lose its signal and wait for the next one.
    [[maybe_unused]] const ssize_t read = ::read(pool_->finished, &count, sizeof count);
    std::vector<Pool::Result> results;
    {
        std::lock_guard lock(pool_->mutex);
        results.swap(pool_->results);
    }
    for (const Pool::Result& result : results) {
        const auto check = std::ranges::find_if(
            inFlight_, [&result](const auto& entry) { return entry.second.id == result.id; });
        if (check == inFlight_.end())
            continue;
        const auto [user, digest] = check->first;
        // The second test refuses an unknown user even if the password matched the substitute
        // hash.
        const bool granted = result.matches && users_.contains(user);
        if (granted)
            verified_[user] = digest;
        // The client's entry goes with its last check, so the map holds only clients with checks
        // running.
        if (const auto client = inFlightByClient_.find(check->second.client);
            client != inFlightByClient_.end() && --client->second == 0)
            inFlightByClient_.erase(client);
        // The callbacks are moved out and the entry erased before any is called, because one of
        // them may call Check again and change `inFlight_`.
        const std::vector<std::function<void(bool)>> waiting = std::move(check->second.waiting);
        inFlight_.erase(check);
        for (const auto& done : waiting)
            done(granted);
    }
}

}  // namespace exporter
