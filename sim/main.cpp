// kivoip-sim: runs simulated microphones until interrupted. See sim/README.md.
#include "sim/simulator.h"

#include <ostrel/version.h>

#include <arpa/inet.h>
#include <csignal>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

namespace {

using namespace kivoip::sim;

// Turns command-line options into device configurations, runs them in one fleet and waits for a
// signal to stop. Parse() fills Options, Devices() expands them into one DeviceConfig per device,
// and main() adds these to the Fleet before starting its thread. An option that fails a check ends
// the process on the spot with status 2, so later code can rely on the checked values; a device
// that cannot be added or a failure to publish gives status 1.
constexpr const char* kUsage = R"(usage: kivoip-sim [OPTIONS]
Simulated conference microphones answering the UDP control and firmware protocol.

  --address ADDR          one device on ADDR (default 127.0.0.2)
  --fleet N --base ADDR   N devices on consecutive addresses from ADDR; models cycle through
                          Overvox, Overvox_AMP, Flatvox unless --model is given
  --port PORT             UDP port (default 39030)
  --model MODEL           overvox, overvox_amp, flatvox or a model code (default overvox)
  --firmware-version V    firmware version, four characters (default 1.07)
  --firmware-version-after-reset V
                          firmware version reported after a DSP reset (default: unchanged)
  --host NAME             DNS-SD host name (default kivo-NNN, NNN the device's number)
  --name NAME             DNS-SD instance name (default "<model> NNN"); any UTF-8
  --fault [D@]RULE        fault rule for every device, or for device number D only;
                          RULE is [STEP[:N]=]KIND[:VALUE], see sim/README.md (repeatable)
  --log FILE              log every datagram to FILE instead of standard output
  --image-dir DIR         write each received firmware image to DIR/<address>.bin
  --publish               publish the devices through the local avahi-daemon
  --help                  this text
  --version               the simulator's own version
)";

// fleetSize and model stay unset unless given, because Devices() treats --fleet 1 or an explicit
// model differently from the defaults.
struct Options {
    std::string address = "127.0.0.2";
    std::optional<int> fleetSize;
    std::string base = "127.0.0.10";
    std::uint16_t port = kDefaultPort;
    std::optional<Model> model;
    std::string version = "1.07";
    std::optional<std::string> versionAfterReset;
    std::string host, name, logFile, imageDirectory;
    // Sorted by number, with equal numbers in command-line order, so a device gets the rules meant
    // for every device first and its own after them.
    std::multimap<int, Fault> faults;  // device number (0: every device) -> rule
    bool publish = false;
};

[[noreturn]] void Fail(const std::string& message)
{
    std::cerr << "kivoip-sim: " << message << "\n(see --help)\n";
    std::exit(2);
}

// The whole text must be a decimal number from low to high, so 12x, empty text and a number too
// large for int are refused. It returns only with a valid value.
int Number(std::string_view text, int low, int high, const char* what)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
        Fail(std::string("bad ") + what + ": " + std::string(text));
    return value;
}

// The name goes to the D-Bus library, which aborts the process on invalid UTF-8.
const std::string& Utf8(const std::string& text, const char* option)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The top bits of the first byte give the length of the character. A stray continuation
        // byte, or 0xF8 and above, gives 0 and is refused.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        // Keeps the payload bits of the first byte. For C3 A9 the mask 0x7F >> 2 is 0x1F and
        // leaves 3; the second byte adds its low six bits, 0x29, so the code is 3 * 64 + 41 = 233,
        // or U+00E9.
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        // Checked before the loop reads on, so a character cut off at the end of the text is not
        // read past it.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
        constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // kLeast is indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must
        // reach, and is refused.
        valid =
            valid && code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!valid)
            Fail(std::string(option) + " is not valid UTF-8");
        i += length;
    }
    return text;
}

// Options that take no value are handled first; after them the next argument is the value, even if
// it starts with dashes. A repeated option replaces the earlier one, except --fault, which
// collects.
Options Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (flag == "--version") {
            std::cout << "kivoip-sim " << ostrel::kVersion << "\n";
            std::exit(0);
        }
        if (flag == "--publish") {
            options.publish = true;
            continue;
        }
        if (i + 1 >= argc)
            Fail("missing value for " + std::string(flag));
        const std::string value = argv[++i];
        if (flag == "--address")
            options.address = value;
        else if (flag == "--fleet")
            options.fleetSize = Number(value, 1, 100000, "fleet size");
        else if (flag == "--base")
            options.base = value;
        else if (flag == "--port")
            options.port = static_cast<std::uint16_t>(Number(value, 1, 65535, "port"));
        else if (flag == "--model") {
            options.model = ParseModel(value);
            if (!options.model)
                Fail("unknown model " + value);
        } else if (flag == "--firmware-version")
            options.version = value;
        // --version-after-reset: the older spelling, still read by scripts written before.
        else if (flag == "--firmware-version-after-reset" || flag == "--version-after-reset")
            options.versionAfterReset = value;
        else if (flag == "--host")
            options.host = Utf8(value, "--host");
        else if (flag == "--name")
            options.name = Utf8(value, "--name");
        else if (flag == "--log")
            options.logFile = value;
        else if (flag == "--image-dir")
            options.imageDirectory = value;
        else if (flag == "--fault") {
            // 3@block:2=drop gives device 3 and the rule block:2=drop. Without the @ the number is
            // 0.
            const auto at = value.find('@');
            const int device = at == std::string::npos
                                   ? 0
                                   : Number(value.substr(0, at), 1, 100000, "device number");
            const auto fault = ParseFault(at == std::string::npos ? value : value.substr(at + 1));
            if (!fault)
                Fail("bad fault rule " + value);
            options.faults.emplace(device, *fault);
        } else
            Fail("unknown option " + std::string(flag));
    }
    return options;
}

// Adds in host byte order so that a carry crosses the dots: an address ending in 0.250 plus 10
// ends in 1.4.
std::string NthAddress(const std::string& base, int offset)
{
    in_addr address{};
    if (inet_pton(AF_INET, base.c_str(), &address) != 1)
        Fail("bad address " + base);
    address.s_addr = htonl(ntohl(address.s_addr) + static_cast<std::uint32_t>(offset));
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof text);
}

// Without --fleet there is one device on --address, and --base is not used. With --fleet, even of
// 1, addresses count up from --base, and --host and --name have no effect.
std::vector<DeviceConfig> Devices(const Options& options)
{
    constexpr Model kCycle[] = {Model::Overvox, Model::OvervoxAmp, Model::Flatvox};
    const bool fleet = options.fleetSize.has_value();
    std::vector<DeviceConfig> configs;
    for (int i = 0; i < options.fleetSize.value_or(1); ++i) {
        char numberText[16];
        // Numbers start at 1 and have at least three digits: 001, 042, 1000.
        std::snprintf(numberText, sizeof numberText, "%03d", i + 1);
        DeviceConfig config;
        config.address = fleet ? NthAddress(options.base, i) : options.address;
        config.port = options.port;
        // An explicit model wins over the cycle. Otherwise device 4 has i = 3, and 3 % 3 = 0 makes
        // it an Overvox again.
        config.state.model = options.model.value_or(fleet ? kCycle[i % 3] : Model::Overvox);
        config.state.version = options.version;
        config.versionAfterReset = options.versionAfterReset;
        config.hostName =
            !fleet && !options.host.empty() ? options.host : "kivo-" + std::string(numberText);
        config.instanceName = !fleet && !options.name.empty()
                                  ? options.name
                                  : std::string(ModelName(config.state.model)) + " " + numberText;
        for (const auto& [device, fault] : options.faults)
            if (device == 0 || device == i + 1)
                config.faults.push_back(fault);
        configs.push_back(config);
    }
    return configs;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = Parse(argc, argv);

    // Signals are taken by sigwait below; blocked before any thread starts so none gets them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Declared before the fleet so that it is destroyed after it, since the sink writes to it
    // while the fleet exists.
    std::ofstream logFile;
    if (!options.logFile.empty()) {
        logFile.open(options.logFile, std::ios::app);
        if (!logFile)
            Fail("cannot write " + options.logFile);
    }
    std::ostream& log = options.logFile.empty() ? std::cout : logFile;

    Fleet fleet;
    // The fleet calls the sink under its mutex, so lines from different threads do not mix.
    // std::endl flushes each line, which keeps the log current while the simulator runs.
    fleet.SetLogSink([&log](const LogEntry& entry) { log << ToString(entry) << std::endl; });
    if (!options.imageDirectory.empty())
        fleet.SetImageDirectory(options.imageDirectory);
    const auto configs = Devices(options);
    // One device that cannot be added ends the program; the fleet's destructor closes the ports
    // already opened.
    try {
        for (const auto& config : configs)
            fleet.Add(config);
    } catch (const std::exception& error) {
        std::cerr << "kivoip-sim: " << error.what() << "\n";
        return 1;
    }
    // The ports are bound by now, so datagrams that arrived earlier wait in their sockets until
    // the thread reads them.
    fleet.Start();
    if (options.publish) {
        try {
            fleet.Publish();
        } catch (const std::exception& error) {
            std::cerr << "kivoip-sim: " << error.what() << "\n";
            return 1;
        }
    }
    // Goes to standard error to keep it out of a log on standard output. front() and back() are
    // valid because Devices() returns at least one configuration.
    std::cerr << "kivoip-sim: " << configs.size() << " device(s) on " << configs.front().address
              << (configs.size() > 1 ? ".." + configs.back().address : std::string()) << " port "
              << options.port << ", ready\n";

    int signal = 0;
    // Sleeps until SIGINT or SIGTERM. Being blocked, a signal sent during start-up stays pending
    // and is taken here.
    sigwait(&signals, &signal);
    fleet.Stop();
    return 0;
}
