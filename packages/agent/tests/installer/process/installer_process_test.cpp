#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/paths.h"
#include "common/wide_text.h"
#include "installer/install_layout.h"
#include "installer/native_manifest.h"
#include "support/temp_folder.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::fileText;

// The Windows exe run under Wine in place of the Linux program with doubles:
// its installer then meets the prefix's real registry and command interpreter.
const char* wineExe() {
    const char* exe = std::getenv("QUILLON_INSTALLER_EXE");
    return exe && *exe ? exe : nullptr;
}
bool underWine() { return wineExe() != nullptr; }
fs::path wineDriveC() { return fs::path(std::getenv("WINEPREFIX")) / "drive_c"; }

// A host path inside the prefix's drive C in the form the Windows program
// sees; any other path is left as it is.
std::string windowsForm(const std::string& hostPath) {
    if (!underWine()) return hostPath;
    const std::string driveC = wineDriveC().string() + "/";
    if (!hostPath.starts_with(driveC)) return hostPath;
    std::string text = "C:\\" + hostPath.substr(driveC.size());
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

// The agent's Windows-form paths as this host sees them.
fs::path host(const std::string& path) {
    if (underWine() && (path.starts_with("C:\\") || path.starts_with("c:\\")))
        return wineDriveC() / testing::hostFilesystemPath(path.substr(3));
    return testing::hostFilesystemPath(path);
}
std::string hostText(const std::string& path) { return fileText(host(path).string()); }

// The delayed removal takes about a second.
bool goneWithinFiveSeconds(const fs::path& path) {
    for (int i = 0; i < 100 && fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !fs::exists(path);
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// What a program gets on standard input: the null device, a file holding
// `bytes`, or a pipe that carries them and then ends.
struct Input {
    enum class Kind { Null, File, Pipe } kind = Kind::Null;
    std::string bytes;
};

// The words that start a program, the folder it starts in and its
// environment (this process's when empty).
struct Launch {
    std::vector<std::string> words;
    std::optional<fs::path> cwd;
    std::vector<std::string> env;
};

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the launch with the file actions given; -1 when it cannot start.
pid_t spawn(Launch launch, posix_spawn_file_actions_t& actions, const posix_spawnattr_t* attributes) {
    if (launch.cwd) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd->c_str());
    auto argv = pointersTo(launch.words);
    auto envp = pointersTo(launch.env);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, argv[0], &actions, attributes, argv.data(), launch.env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits for the child, `step` run between looks, for at most 30 s (then it
// is ended); its exit status, or -1.
template <typename Step>
int waitForExit(pid_t pid, Step step) {
    int status = 0, waited = 0;
    for (int i = 0; i < 3000 && (waited = waitpid(pid, &status, WNOHANG)) == 0; ++i) step();
    if (waited == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the launch with standard input as `input` (a file input is written to
// `in`) and output to the two files.
Outcome spawnAndWait(const Launch& launch, const Input& input, const fs::path& in, const fs::path& out,
                     const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeEnds[2] = {-1, -1};
    if (input.kind == Input::Kind::Pipe) {
        if (pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    } else {
        if (input.kind == Input::Kind::File) std::ofstream(in, std::ios::binary) << input.bytes;
        posix_spawn_file_actions_addopen(&actions, 0, input.kind == Input::Kind::File ? in.c_str() : "/dev/null",
                                         O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = spawn(launch, actions, nullptr);
    if (input.kind == Input::Kind::Pipe) {
        close(pipeEnds[0]);
        // A few bytes: the pipe holds them whether or not the child reads.
        if (pid >= 0 && write(pipeEnds[1], input.bytes.data(), input.bytes.size()) < 0) ADD_FAILURE() << "pipe";
        close(pipeEnds[1]);
    }
    if (pid < 0) return {};
    const int status = waitForExit(pid, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    if (status < 0) return {};
    return {status, fileText(out.string()), fileText(err.string())};
}

// What is done once the prompt shows: Enter typed after `wait`, or the
// program ended there, as closing its console window ends it.
struct AtThePrompt {
    std::chrono::milliseconds wait{0};
    bool endTheProgram = false;
};

// The first word of a process's command line. Wine shows there the Windows
// path of the program a process runs.
std::string firstWordOf(const std::string& pid) {
    std::string words = fileText("/proc/" + pid + "/cmdline");
    return words.substr(0, words.find('\0'));
}

// Ends, as abruptly as a closed console window, the processes of `session`
// whose first word names the file `name`: under Wine the Windows program
// itself and not Wine's cmd that started it, nor the processes it started.
void endProgramsNamed(pid_t session, std::string_view name) {
    std::error_code unreadable;
    for (const auto& entry : fs::directory_iterator("/proc", unreadable)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t process = static_cast<pid_t>(std::stol(pid));
        if (getsid(process) != session) continue;
        const std::string word = firstWordOf(pid);
        const std::size_t slash = word.find_last_of("/\\");
        if (word.substr(slash == std::string::npos ? 0 : slash + 1) == name) kill(process, SIGKILL);
    }
}

// Runs the launch in a session of its own on a new pseudo-terminal, which
// becomes its console, and once `prompt` shows does what `atThePrompt`
// says. Its output is the terminal's text without colour or cursor
// sequences and carriage returns.
Outcome spawnOnTerminal(const Launch& launch, std::string_view prompt, std::string_view programName,
                        AtThePrompt atThePrompt) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return {};
    const std::string side = ptsname(terminal);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened first in a new session, the terminal becomes its controlling one.
    posix_spawn_file_actions_addopen(&actions, 0, side.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const pid_t pid = spawn(launch, actions, &attributes);
    posix_spawnattr_destroy(&attributes);
    if (pid < 0) {
        close(terminal);
        return {};
    }
    std::string raw;
    bool done = false;
    std::optional<std::chrono::steady_clock::time_point> promptShown;
    auto readAvailable = [&] {
        pollfd ready{terminal, POLLIN, 0};
        char chunk[4096];
        while (poll(&ready, 1, 10) > 0 && (ready.revents & POLLIN)) {
            const ssize_t got = read(terminal, chunk, sizeof chunk);
            if (got <= 0) break;
            raw.append(chunk, static_cast<std::size_t>(got));
        }
        if (!promptShown && raw.find(prompt) != std::string::npos) promptShown = std::chrono::steady_clock::now();
        if (done || !promptShown || std::chrono::steady_clock::now() < *promptShown + atThePrompt.wait) return;
        if (atThePrompt.endTheProgram) {
            endProgramsNamed(pid, programName);
            done = true;
        } else {
            done = write(terminal, "\r", 1) == 1;
        }
    };
    const int status = waitForExit(pid, readAvailable);
    readAvailable();
    close(terminal);
    std::string text = std::regex_replace(raw, std::regex("\x1b\\[[?0-9;]*[a-zA-Z]|\x1b\\][^\x07]*\x07|\r"), "");
    return {status, text, ""};
}

// One user's machine: a home (holding the registry stand-in), a local
// application-data folder, a downloads folder with a copy of the program,
// and module folders that hold no token driver unless a test puts one there.
// Under Wine the machine lives in the prefix's drive C, the program is
// started through cmd (Wine takes LOCALAPPDATA from the prefix otherwise),
// and the registry is read back with reg query.
class Machine : public ::testing::Test {
protected:
    void SetUp() override {
        if (underWine()) {
            // A blank in every path makes Wine quote each word whole for cmd,
            // so `set "LOCALAPPDATA=..." & ...` keeps no trailing blank.
            std::string name = (wineDriveC() / "quillon installer XXXXXX").string();
            ASSERT_NE(mkdtemp(name.data()), nullptr);
            wineRoot_ = root_ = name;
        }
        for (const char* dir : {"home", "Local", "Downloads", "Windows", "Program Files", "x86"})
            fs::create_directories(root_ / dir);
        downloadedCopy_ = root_ / "Downloads" / "quillon-agent.exe";
        fs::copy_file(underWine() ? wineExe() : QUILLON_AGENT_BINARY, downloadedCopy_);
        env_ = {{"HOME", (root_ / "home").string()},
                {"LOCALAPPDATA", (root_ / "Local").string()},
                {"SystemRoot", (root_ / "Windows").string()},
                {"ProgramFiles", (root_ / "Program Files").string()},
                {"ProgramFiles(x86)", (root_ / "x86").string()},
                {"TMPDIR", root_.string()}};
    }

    void TearDown() override {
        std::error_code ignored;
        if (localAppDataOutsideCmd_) {
            // Wine's own value back in place for the programs that follow.
            unsetenv("LOCALAPPDATA");
            wineCommand({"reg", "add", std::string(kVolatileEnvironment), "/v", "LOCALAPPDATA", "/d",
                         prefixLocalAppData_, "/f"});
        }
        // Folders thousands of levels deep, which rm takes apart without
        // holding a folder open for every level.
        for (const fs::path& tree : deepTrees_)
            EXPECT_EQ(std::system(("rm -rf -- '" + tree.string() + "'").c_str()), 0) << tree;
        if (underWine()) {
            fs::remove(systemModules() / "eToken.dll", ignored);
            fs::remove_all(wineRoot_, ignored);
            if (!env_.contains("LOCALAPPDATA")) fs::remove_all(host(layout().installDir), ignored);
        }
    }

    // Without LOCALAPPDATA of its own, a machine under Wine has the prefix's.
    InstallLayout layout() {
        if (underWine() && !env_.contains("LOCALAPPDATA")) {
            if (prefixLocalAppData_.empty()) {
                prefixLocalAppData_ = wineCommand({"cmd", "/c", "echo", "%LOCALAPPDATA%"}).out;
                prefixLocalAppData_.erase(prefixLocalAppData_.find_last_not_of("\r\n") + 1);
            }
            return installLayoutFor(prefixLocalAppData_, std::nullopt);
        }
        return installLayoutFor(windowsForm(env_.at("LOCALAPPDATA")), std::nullopt);
    }

    // A Wine program of the prefix, standard input on the null device.
    Outcome wineCommand(std::vector<std::string> words) {
        Launch command;
        command.words = {"wine"};
        command.words.insert(command.words.end(), words.begin(), words.end());
        return spawnAndWait(command, {}, root_ / "wine.in", root_ / "wine.out", root_ / "wine.err");
    }

    // Where the installer looks first for token drivers, and how it names that folder.
    fs::path systemModules() const {
        return underWine() ? wineDriveC() / "windows" / "system32" : root_ / "Windows" / "System32";
    }
    std::string systemModulesSeen() const {
        std::string path = underWine() ? "C:\\windows\\System32" : env_.at("SystemRoot") + "/System32";
        for (char& c : path)
            if (c == '/') c = '\\';
        return path;
    }

    // Standard input on the null device unless `input` says otherwise; ended
    // after 30 s.
    Outcome run(const fs::path& program, std::vector<std::string> args, const Input& input = {},
                const std::optional<fs::path>& cwd = {}) {
        return runNamed(nameOf(program), std::move(args), input, cwd);
    }
    // As run, with the program named as given (under Wine, a Windows path).
    Outcome runNamed(const std::string& program, std::vector<std::string> args, const Input& input = {},
                     const std::optional<fs::path>& cwd = {}) {
        return spawnAndWait(launch(program, std::move(args), cwd), input, root_ / "stdin", root_ / "stdout",
                            root_ / "stderr");
    }
    // Run with a pseudo-terminal as its console; Enter is typed at the
    // prompt unless `atThePrompt` says otherwise.
    Outcome runAtConsole(const fs::path& program, std::vector<std::string> args, AtThePrompt atThePrompt = {}) {
        return spawnOnTerminal(launch(nameOf(program), std::move(args), {}), kPrompt,
                               program.filename().string(), atThePrompt);
    }
    static constexpr std::string_view kPrompt = "  Pressione Enter para fechar...";

    std::string nameOf(const fs::path& program) const {
        return underWine() ? windowsForm(program.string()) : program.string();
    }

    // Under Wine the program starts through cmd, which sets LOCALAPPDATA
    // (unless the machine keeps the prefix's own), unsets the variables the
    // programs start without, and sets the current folder.
    Launch launch(const std::string& program, std::vector<std::string> args,
                  const std::optional<fs::path>& cwd) const {
        Launch started;
        if (underWine()) {
            started.words = {"wine", "cmd", "/c"};
            if (env_.contains("LOCALAPPDATA"))
                started.words.insert(started.words.end(),
                                     {"set", "LOCALAPPDATA=" + windowsForm(env_.at("LOCALAPPDATA")), "&"});
            // "set NAME=" up to the "&" unsets it: with a blank before the
            // "&" it would be set to that blank.
            for (const std::string& name : unset_) started.words.insert(started.words.end(), {"set", name + "=&"});
            if (cwd) started.words.insert(started.words.end(), {"cd", "/d", windowsForm(cwd->string()), "&"});
        } else {
            started.cwd = cwd;
            for (const auto& [name, value] : env_) started.env.push_back(name + "=" + value);  // no USERPROFILE
        }
        started.words.push_back(program);
        started.words.insert(started.words.end(), args.begin(), args.end());
        return started;
    }

    // The installer's keys (and the browsers' parent keys) in the registry
    // stand-in's form: key -> value name -> {type, data in hex}.
    nlohmann::json registryKeys() {
        if (!underWine()) {
            auto doc = nlohmann::json::parse(registryFile(), nullptr, false);
            return doc.is_object() ? doc["keys"] : nlohmann::json::object();
        }
        nlohmann::json keys = nlohmann::json::object();
        std::vector<std::string> names{std::string(kUninstallKey)};
        for (const BrowserTarget& browser : kBrowserTargets) {
            names.push_back(browserKey(browser));
            names.push_back(names.back().substr(0, names.back().rfind('\\')));
        }
        for (const std::string& name : names)
            if (auto values = wineKey(name)) keys[name] = *values;
        return keys;
    }
    std::string registryFile() {
        return underWine() ? registryKeys().dump() : fileText((root_ / "home" / ".quillon-registry.json").string());
    }
    // What the interpreter double was handed, one command a line.
    std::string recordedCommands() const { return fileText((root_ / "home" / ".quillon-commands").string()); }

    std::optional<nlohmann::json> wineKey(const std::string& key);
    void uninstallLeavingTheProgramsPathAlone(const InstallLayout& where);

    // LOCALAPPDATA for the programs started from here, of any length. Under
    // Wine it cannot pass through cmd's set, which ends a line at 8,191
    // characters: a program Wine starts from Linux takes it from the
    // Linux environment unless HKCU\Volatile Environment holds it, so the
    // value is removed there and set in this process's environment, for cmd
    // and the program to inherit. TearDown puts Wine's value back.
    void setLocalAppDataOfAnyLength(const std::string& value) {
        if (!underWine()) {
            env_["LOCALAPPDATA"] = value;
            return;
        }
        env_.erase("LOCALAPPDATA");
        (void)layout();  // Wine's own value, to put back
        ASSERT_FALSE(prefixLocalAppData_.empty());
        localAppDataOutsideCmd_ = true;
        ASSERT_EQ(wineCommand({"reg", "delete", std::string(kVolatileEnvironment), "/v", "LOCALAPPDATA", "/f"})
                      .status,
                  0);
        setenv("LOCALAPPDATA", windowsForm(value).c_str(), 1);
    }
    static constexpr std::string_view kVolatileEnvironment = "HKEY_CURRENT_USER\\Volatile Environment";

    testing::ScratchFolder scratch_{"installer"};
    fs::path root_ = testing::hostFilesystemPath(scratch_.path()), downloadedCopy_, wineRoot_;
    std::map<std::string, std::string> env_;
    std::string prefixLocalAppData_;
    // Variables the programs start without, Wine's own values too; on
    // Linux they only start with those of env_.
    std::vector<std::string> unset_;
    bool localAppDataOutsideCmd_ = false;
    std::vector<fs::path> deepTrees_;  // removed by TearDown
};

// A text as the registry stand-in keeps a REG_SZ value: UTF-16LE and its NUL, in hex.
void appendHexByte(std::string& hex, unsigned byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += {kDigits[byte >> 4], kDigits[byte & 15]};
}

std::string hexOfUtf16(std::string_view text) {
    std::string hex;
    for (char16_t unit : utf8ToUtf16(text) + u'\0')
        for (unsigned b : {unit & 0xFFu, unsigned(unit) >> 8}) appendHexByte(hex, b);
    return hex;
}

// One key as reg query shows it: "    name    TYPE    value" lines.
std::optional<nlohmann::json> Machine::wineKey(const std::string& key) {
    const Outcome query = wineCommand({"reg", "query", key});
    if (query.status != 0) return std::nullopt;
    nlohmann::json values = nlohmann::json::object();
    std::istringstream lines(query.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.starts_with("    ")) continue;
        const std::size_t typeAt = line.find("    REG_", 4);
        if (typeAt == std::string::npos) continue;
        std::string name = line.substr(4, typeAt - 4);
        if (name == "(Default)") name.clear();
        const std::size_t valueAt = line.find("    ", typeAt + 4);
        const std::string type = line.substr(typeAt + 4, valueAt - typeAt - 4);
        const std::string value = valueAt == std::string::npos ? "" : line.substr(valueAt + 4);
        if (type == "REG_SZ") {
            values[name] = {{"type", 1}, {"data", hexOfUtf16(value)}};
        } else if (type == "REG_DWORD") {
            const auto number = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
            std::string hex;
            for (int shift = 0; shift < 32; shift += 8) appendHexByte(hex, (number >> shift) & 255);
            values[name] = {{"type", 4}, {"data", hex}};
        } else {
            values[name] = {{"type", type}, {"data", value}};
        }
    }
    return values;
}

std::string expectedInstallLines(const InstallLayout& layout, bool copies, const std::string& drivers) {
    return "\n  ╔══════════════════════════════════════╗\n"
           "  ║   Quillon — Instalação  v1.1.2  ║\n"
           "  ║   Agente de Certificado A3            ║\n"
           "  ╚══════════════════════════════════════╝\n\n" +
           (copies ? "  → Copiando agente para " + layout.installDir + "\n" : std::string()) +
           "  ✓ Agente instalado em: " + layout.targetExe + "\n"
           "  → Registrando nos browsers...\n"
           "  ✓ Chrome configurado.\n  ✓ Brave configurado.\n  ✓ Edge configurado.\n"
           "  ✓ Entrada de desinstalação registrada.\n\n" +
           drivers +
           "\n  ╔══════════════════════════════════════╗\n"
           "  ║   Instalação concluída!               ║\n"
           "  ╚══════════════════════════════════════╝\n\n"
           "  Feche e reabra o browser para ativar.\n\n"
           "  Pressione Enter para fechar...";
}

const std::string kNoDriverLines =
    "  ⚠  Nenhum driver de token A3 detectado.\n"
    "     Instale o driver do seu token (SafeNet, Feitian, etc.).\n";

const std::string kUninstallLines =
    "\n  → Desinstalando Quillon Agent...\n  ✓ Quillon Agent desinstalado.\n\n"
    "  Pressione Enter para fechar...";

// The delayed removal's command the interpreter double is handed, as a
// line: the moved-aside file deleted only while it is no folder, then the
// install folder.
std::string expectedRemovalCommand(const std::string& aside, const std::string& folder) {
    const std::string noFolder = "if not exist \"" + aside + "\\*\"";
    return "(for /l %i in (1,1,600) do (if exist \"" + aside + "\" " + noFolder +
           " (\"C:\\Windows\\System32\\ping.exe\" 127.0.0.1 -n 2 >nul & " + noFolder + " del /f /q \"" + aside +
           "\"))) & rmdir /q \"" + folder + "\"\n";
}

// Uninstalls at full voice: keys and manifest go at once, and nothing is
// scheduled for what stands at the program's path.
void Machine::uninstallLeavingTheProgramsPathAlone(const InstallLayout& where) {
    const Outcome removal = run(downloadedCopy_, {"--uninstall"});
    EXPECT_EQ(removal.status, 0);
    EXPECT_EQ(removal.out, kUninstallLines);
    EXPECT_FALSE(registryKeys().contains(std::string(kUninstallKey)));
    EXPECT_FALSE(fs::exists(host(where.manifestPath)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (!underWine()) {
        EXPECT_EQ(recordedCommands(), "");
    }
}

TEST_F(Machine, InstallWritesTheExactLinesTheCopyTheManifestAndTheKeys) {
    fs::create_directories(systemModules());
    std::ofstream(systemModules() / "eToken.dll") << "module";
    const InstallLayout where = layout();
    const std::string modulePath = systemModulesSeen() + "\\eToken.dll";

    const Outcome outcome = run(downloadedCopy_, {});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, expectedInstallLines(where, true,
                                                "  ✓ Driver(s) de token detectado(s): 1\n    • " +
                                                    modulePath + "\n"));
    EXPECT_EQ(outcome.err, "");

    EXPECT_EQ(hostText(where.targetExe), fileText(downloadedCopy_.string()));
    EXPECT_EQ(hostText(where.manifestPath), nativeManifestText(where.targetExe));
    EXPECT_EQ(hostText(where.manifestPath).find('\r'), std::string::npos);

    auto text = [](std::string_view value) { return nlohmann::json{{"type", 1}, {"data", hexOfUtf16(value)}}; };
    const auto keys = registryKeys();
    for (const BrowserTarget& browser : kBrowserTargets)
        EXPECT_EQ(keys[browserKey(browser)][""], text(where.manifestPath)) << browser.displayName;
    const auto& entry = keys[std::string(kUninstallKey)];
    const std::string uninstall = "\"" + where.targetExe + "\" --uninstall";
    const nlohmann::json one{{"type", 4}, {"data", "01000000"}};
    const std::map<std::string, nlohmann::json> values{
        {"DisplayName", text("Quillon Agent")}, {"DisplayVersion", text("1.1.2")},
        {"Publisher", text("Quillon")},         {"InstallLocation", text(where.installDir)},
        {"UninstallString", text(uninstall)},   {"QuietUninstallString", text(uninstall + " --silent")},
        {"DisplayIcon", text(where.targetExe)}, {"NoModify", one}, {"NoRepair", one}};
    for (const auto& [name, value] : values) EXPECT_EQ(entry[name], value) << name;
    EXPECT_EQ(entry.size(), 9u);
}

TEST_F(Machine, SilentInstallWritesNothingAndAgainOrFromTheInstalledCopyGivesTheSameResult) {
    const Outcome silent = run(downloadedCopy_, {"extra", "/S"});
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.out, "");
    const InstallLayout where = layout();
    const std::string manifest = hostText(where.manifestPath), registry = registryFile();
    ASSERT_FALSE(manifest.empty());

    ASSERT_EQ(run(downloadedCopy_, {"/quiet"}).status, 0);
    EXPECT_EQ(hostText(where.manifestPath), manifest);
    EXPECT_EQ(registryFile(), registry);

    const Outcome self = run(host(where.targetExe), {});  // copies nothing onto itself
    EXPECT_EQ(self.status, 0);
    EXPECT_EQ(self.out, expectedInstallLines(where, false, kNoDriverLines));
    EXPECT_EQ(registryFile(), registry);
}

TEST_F(Machine, InstallingAgainPrintsTheSameAndLeavesManifestAndKeysAsTheyWere) {
    const Outcome first = run(downloadedCopy_, {});
    ASSERT_EQ(first.status, 0);
    const InstallLayout where = layout();
    const std::string manifest = hostText(where.manifestPath), registry = registryFile();

    const Outcome again = run(downloadedCopy_, {});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, expectedInstallLines(where, true, kNoDriverLines));
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(hostText(where.manifestPath), manifest);
    EXPECT_EQ(registryFile(), registry);
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code unreadable;
    for (const auto& entry : fs::directory_iterator(folder, unreadable)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A later version: a copy of the program grown by some bytes, which still runs.
fs::path largerCopyOf(const fs::path& program, const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path copy = folder / program.filename();
    fs::copy_file(program, copy);
    std::ofstream(copy, std::ios::binary | std::ios::app) << std::string(256 * 1024, 'v');
    return copy;
}

// SIGXFSZ ignored while it lives, so a program started meanwhile starts with
// it ignored: a write past its file-size limit then fails instead of ending it.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previous_);
    }
    ~FileSizeSignalIgnored() { sigaction(SIGXFSZ, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

// An installed copy, and a later version of the program in a folder of its own.
class Update : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
        where_ = layout();
        folder_ = host(where_.installDir);
        installed_ = hostText(where_.targetExe);
        manifest_ = hostText(where_.manifestPath);
        names_ = namesIn(folder_);
        ASSERT_EQ(names_.size(), 2u);
        update_ = largerCopyOf(downloadedCopy_, root_ / "Update");
    }

    // The installed copy and its manifest as they were, with nothing beside them.
    void expectTheInstallAsItWas() {
        EXPECT_TRUE(hostText(where_.targetExe) == installed_) << "the installed copy, whole";
        EXPECT_EQ(hostText(where_.manifestPath), manifest_);
        EXPECT_EQ(namesIn(folder_), names_);
    }

    InstallLayout where_;
    fs::path folder_, update_;
    std::string installed_, manifest_;
    std::vector<std::string> names_;
};

// A disk that fills up part-way through an update, here a file-size limit
// the installer runs under: the copy or the manifest stops part-way, the
// installer ends on its fatal line, and the installed copy and its manifest
// stay exactly as they were, with nothing beside them.
TEST_F(Update, CutShortLeavesTheInstalledCopyAndManifestAsTheyWere) {
    const FileSizeSignalIgnored ignored;
    // Files written larger than `bytes` are cut short there; the server Wine
    // keeps running from the install before saves the registry unlimited.
    auto runLimited = [&](const fs::path& program, std::vector<std::string> args, std::uintmax_t bytes) {
        Launch limited = launch(nameOf(program), std::move(args), {});
        limited.words.insert(limited.words.begin(), {"prlimit", "--fsize=" + std::to_string(bytes) + ":" +
                                                                     std::to_string(bytes)});
        return spawnAndWait(limited, {}, root_ / "stdin", root_ / "stdout", root_ / "stderr");
    };

    // Run from where it is installed, the program copies nothing onto itself
    // and goes on to the manifest.
    const Outcome saved = runLimited(host(where_.targetExe), {"--silent"}, manifest_.size() / 2);
    EXPECT_EQ(saved.status, 1);
    EXPECT_EQ(saved.out, "");
    expectTheInstallAsItWas();

    // Half of the installed size: the update's first bytes are the installed
    // copy's own, so a cut there would not show.
    const Outcome copy = runLimited(update_, {}, installed_.size() / 2);
    EXPECT_EQ(copy.status, 1);
    const std::string fatal = "\n  ✗ Erro ao copiar o executável: write " + where_.targetExe + ": ";
    EXPECT_NE(copy.out.find(fatal), std::string::npos) << copy.out;
    expectTheInstallAsItWas();

    ASSERT_EQ(run(update_, {"--silent"}).status, 0);  // with room, the update is whole
    EXPECT_TRUE(hostText(where_.targetExe) == fileText(update_.string()));
    EXPECT_EQ(namesIn(folder_), names_);
}

// A copy started with pipes for standard input and output: the agent, which
// serves for as long as its input stays open.
class ServingCopy {
public:
    ServingCopy(Launch launch, const fs::path& err) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_ = spawn(std::move(launch), actions, nullptr);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~ServingCopy() {
        if (in_ >= 0) close(in_);  // its input ends: the agent leaves
        if (pid_ > 0) waitForExit(pid_, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
        if (out_ >= 0) close(out_);
    }

    // The reply to a ping, or empty when none came within 30 s.
    std::string ping() {
        const std::string request = R"({"type":"QUILLON_PING"})";
        const std::string frame = std::string{char(request.size()), 0, 0, 0} + request;
        if (pid_ < 0 || write(in_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
        std::string length = readExactly(4);
        if (length.size() != 4) return {};
        std::size_t size = 0;
        for (int i = 3; i >= 0; --i) size = size * 256 + static_cast<unsigned char>(length[i]);
        return readExactly(size);
    }

private:
    std::string readExactly(std::size_t size) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t got = read(out_, chunk, std::min(sizeof chunk, size - bytes.size()));
            if (got <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        return bytes.size() == size ? bytes : std::string();
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// A browser runs the installed copy as its host: an update cannot replace
// it, says so as it always has, and the copy keeps serving, unchanged.
TEST_F(Update, CannotReplaceACopyABrowserIsRunning) {
    const std::string pong = R"({"type":"QUILLON_PONG","version":"1.1.2"})";
    ServingCopy serving(launch(nameOf(host(where_.targetExe)), {}, {}), root_ / "serving.err");
    ASSERT_EQ(serving.ping(), pong) << fileText((root_ / "serving.err").string());

    const Outcome refused = run(update_, {});
    EXPECT_EQ(refused.status, 1);
    // Windows refuses to open a running program's file for writing with a
    // sharing violation (Wine's words for it here), Linux with ETXTBSY.
    const std::string busy = underWine() ? "Sharing violation." : "Text file busy";
    EXPECT_NE(refused.out.find("\n  ✗ Erro ao copiar o executável: open " + where_.targetExe + ": " + busy + "\n"),
              std::string::npos)
        << refused.out;

    EXPECT_EQ(serving.ping(), pong) << "the running copy still serves";
    expectTheInstallAsItWas();
}

// The file-scanner stand-in (a Windows program of the tests), run under
// Wine; none on Linux, whose files no scanner holds.
const char* fileHolderExe() {
    const char* exe = std::getenv("QUILLON_FILE_HOLDER_EXE");
    return underWine() && exe && *exe ? exe : nullptr;
}

// A file scanner at work: the stand-in started with `words`, ready once it
// says so, and ended when this goes if it has not ended by itself.
class Scanner {
public:
    explicit Scanner(std::vector<std::string> words) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        Launch started;
        started.words = {"wine", fileHolderExe()};
        started.words.insert(started.words.end(), words.begin(), words.end());
        pid_ = spawn(std::move(started), actions, nullptr);
        close(out[1]);
        out_ = out[0];
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char chunk[256];
            const ssize_t got = read(out_, chunk, sizeof chunk);
            if (got <= 0) break;
            said.append(chunk, static_cast<std::size_t>(got));
        }
        ready_ = said == "ready\n";
    }
    ~Scanner() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
};

// A scanner holds the installed copy for a few seconds without sharing
// deletion: an update started meanwhile waits for it and puts the new copy
// in place, with nothing beside it.
TEST_F(Update, WaitsOutAScannerHoldingTheInstalledCopy) {
    if (!fileHolderExe()) GTEST_SKIP() << "a scanner holds files only on Windows";
    Scanner scanner({"hold", where_.targetExe, "3000"});
    ASSERT_TRUE(scanner.ready());
    const Outcome update = run(update_, {"--silent"});
    EXPECT_EQ(update.status, 0) << update.out;
    EXPECT_TRUE(hostText(where_.targetExe) == fileText(update_.string())) << "the new copy, whole";
    EXPECT_EQ(hostText(where_.manifestPath), manifest_);
    EXPECT_EQ(namesIn(folder_), names_);
}

// One that never lets go: the update gives up within its bound, on the
// fatal line it has always shown for the step, and the install stays as it
// was, without the new copy's temporary.
TEST_F(Update, GivesUpOnAScannerThatNeverLetsGo) {
    if (!fileHolderExe()) GTEST_SKIP() << "a scanner holds files only on Windows";
    Scanner scanner({"hold", where_.targetExe, "60000"});
    ASSERT_TRUE(scanner.ready());
    const auto started = std::chrono::steady_clock::now();
    const Outcome refused = run(update_, {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("\n  ✗ Erro ao copiar o executável: rename " + where_.targetExe + ": "),
              std::string::npos)
        << refused.out;
    expectTheInstallAsItWas();
}

// A scanner that opens each new file in the install folder the moment it
// shows and keeps it a second: a first install and an update both succeed.
TEST_F(Machine, InstallsAndUpdatesBesideAScannerOpeningEachNewFile) {
    if (!fileHolderExe()) GTEST_SKIP() << "a scanner holds files only on Windows";
    const InstallLayout where = layout();
    const fs::path folder = host(where.installDir);
    fs::create_directories(folder);
    Scanner scanner({"watch", where.installDir, "1000", "60000"});
    ASSERT_TRUE(scanner.ready());
    const Outcome first = run(downloadedCopy_, {"--silent"});
    EXPECT_EQ(first.status, 0) << first.out;
    const fs::path update = largerCopyOf(downloadedCopy_, root_ / "Update");
    const Outcome second = run(update, {"--silent"});
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_TRUE(hostText(where.targetExe) == fileText(update.string())) << "the new copy, whole";
    EXPECT_EQ(hostText(where.manifestPath), nativeManifestText(where.targetExe));
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"br.quillon.agent.json", "quillon-agent.exe"}));
}

TEST_F(Machine, OnlyTheSilentWordsKeepTheInstallerQuiet) {
    for (const char* word : {"--silent", "/S", "/quiet"}) {
        const Outcome silent = run(downloadedCopy_, {word});
        EXPECT_EQ(silent.status, 0) << word;
        EXPECT_EQ(silent.out, "") << word;
    }
    const Outcome lower = run(downloadedCopy_, {"/s"});
    EXPECT_EQ(lower.status, 0);
    EXPECT_EQ(lower.out, expectedInstallLines(layout(), true, kNoDriverLines));
}

// Started by its path in another letter case the installed copy is still
// the same file: a copy onto it would fail with a sharing violation.
TEST_F(Machine, TheInstalledCopyStartedInAnotherLetterCaseCopiesNothing) {
    if (!underWine()) GTEST_SKIP() << "only Windows paths name one file in every letter case";
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    std::string lower = where.targetExe, upper = where.targetExe;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& started : {lower, upper}) {
        const Outcome self = runNamed(started, {});
        EXPECT_EQ(self.status, 0) << started;
        EXPECT_EQ(self.out, expectedInstallLines(where, false, kNoDriverLines)) << started;
    }
    EXPECT_EQ(hostText(where.targetExe), fileText(downloadedCopy_.string()));
}

TEST_F(Machine, AFolderThatCannotBeCreatedIsFatalWithStatusOne) {
    std::ofstream(root_ / "blocker") << "a file where the folder should go";
    env_["LOCALAPPDATA"] = (root_ / "blocker").string();
    const Outcome loud = run(downloadedCopy_, {});
    EXPECT_EQ(loud.status, 1);
    const std::string fatal = "  ✗ Não foi possível criar o diretório de instalação: ";
    ASSERT_NE(loud.out.find(fatal), std::string::npos) << loud.out;
    EXPECT_TRUE(loud.out.ends_with("\n  Pressione Enter para fechar...")) << loud.out;
    EXPECT_EQ(loud.out.find("Copiando"), std::string::npos);

    const Outcome silent = run(downloadedCopy_, {"--silent"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.out, "");
}

// The text after the installer's fatal line for a folder it could not
// create: "mkdir <folder>: <the system's message>", then only the prompt.
// The folder named, or nothing when the output ends otherwise.
std::optional<std::string> folderRefused(const Outcome& outcome) {
    const std::string fatal = "\n  ✗ Não foi possível criar o diretório de instalação: mkdir ";
    const std::size_t at = outcome.out.find(fatal);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t pathAt = at + fatal.size(), pathEnd = outcome.out.find(": ", pathAt);
    const std::size_t lineEnd = outcome.out.find('\n', pathAt);
    if (pathEnd == std::string::npos || lineEnd == std::string::npos || lineEnd <= pathEnd + 2) return std::nullopt;
    if (std::string_view(outcome.out).substr(lineEnd + 1) != "  Pressione Enter para fechar...") return std::nullopt;
    return outcome.out.substr(pathAt, pathEnd - pathAt);
}

// A local application-data folder some 12,000 characters deep, 6,000
// levels below a file: the installer walks up all of them to the file, with
// a loop and not a call per level, and stops on its fatal line naming the
// file, as it does for a shallow path.
TEST_F(Machine, AFolderThousandsOfLevelsDeepThatCannotBeCreatedIsFatalWithStatusOne) {
    const fs::path blocker = root_ / "Deep";
    std::ofstream(blocker) << "a file where a folder should go";
    std::string deep = blocker.string();
    for (int level = 0; level < 6000; ++level) deep += "/a";
    setLocalAppDataOfAnyLength(deep);

    const Outcome loud = run(downloadedCopy_, {});
    EXPECT_EQ(loud.status, 1);
    EXPECT_EQ(folderRefused(loud), normalizePath(windowsForm(blocker.string()))) << loud.out.substr(0, 1000);
    EXPECT_EQ(loud.out.find("Copiando"), std::string::npos);

    const Outcome silent = run(downloadedCopy_, {"--silent"});
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.out, "");
}

// Made level by level, a path of 6,000 levels ends where the system refuses
// one: here Linux's limit for a path, some 2,000 levels down, and the fatal
// line names that level.
TEST_F(Machine, AFolderDeeperThanTheSystemAllowsIsFatalWithStatusOne) {
    if (underWine()) GTEST_SKIP() << "Wine makes every level up to Linux's limit, each slower than the one above: minutes";
    const fs::path top = root_ / "Deep";
    deepTrees_.push_back(top);
    std::string deep = top.string();
    for (int level = 0; level < 6000; ++level) deep += "/a";
    setLocalAppDataOfAnyLength(deep);
    const std::string installDir = installLayoutFor(windowsForm(deep), std::nullopt).installDir;

    const Outcome loud = run(downloadedCopy_, {});
    EXPECT_EQ(loud.status, 1);
    const auto refused = folderRefused(loud);
    ASSERT_TRUE(refused.has_value()) << loud.out.substr(0, 1000);
    EXPECT_TRUE(installDir.starts_with(*refused)) << *refused;
    EXPECT_GT(refused->size(), 4000u);
    EXPECT_NE(loud.out.find(": File name too long\n"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(top / "a" / "a" / "a"));
}

TEST_F(Machine, UninstallRemovesKeysAndManifestAtOnceThenTheProgramAndFolder) {
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    const auto started = std::chrono::steady_clock::now();
    const Outcome removal = run(downloadedCopy_, {"--uninstall"});
    EXPECT_EQ(removal.status, 0);
    EXPECT_EQ(removal.out, kUninstallLines);
    EXPECT_EQ(removal.err, "");
    const bool withinTheDelay = std::chrono::steady_clock::now() - started < std::chrono::milliseconds(700);
    // Seen before the registry is read: under Wine that takes longer than the
    // delay. The program is moved aside at once, for the removal to delete.
    const std::string aside = uninstalledCopyPath(where.installDir, 1);
    const bool programStayed = fs::exists(host(aside));
    EXPECT_FALSE(fs::exists(host(where.targetExe)));

    const auto keys = registryKeys();
    for (const BrowserTarget& browser : kBrowserTargets) {
        const std::string key = browserKey(browser);
        EXPECT_FALSE(keys.contains(key));
        EXPECT_TRUE(keys.contains(key.substr(0, key.rfind('\\'))));  // the parent key stays
    }
    EXPECT_FALSE(keys.contains(std::string(kUninstallKey)));
    EXPECT_FALSE(fs::exists(host(where.manifestPath)));
    EXPECT_TRUE(!withinTheDelay || programStayed) << "deleted without the delay";
    EXPECT_TRUE(goneWithinFiveSeconds(host(where.installDir)));
    if (!underWine()) {
        EXPECT_EQ(aside, where.installDir + "\\quillon-agent.exe.uninstalled-1");
        EXPECT_EQ(recordedCommands(), expectedRemovalCommand(aside, where.installDir));
    }

    const Outcome nothingLeft = run(downloadedCopy_, {"--uninstall"});
    EXPECT_EQ(nothingLeft.status, 0);
    EXPECT_EQ(nothingLeft.out, kUninstallLines);
}

// An update script uninstalls and at once installs again: the removal the
// uninstall started, a second later, deletes only the copy it uninstalled,
// and the new copy, its manifest and its keys outlast it.
TEST_F(Machine, AnInstallRightAfterAnUninstallOutlastsTheDelayedRemoval) {
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    const fs::path folder = host(where.installDir);
    // The race shows only when the install ends within the removal's delay:
    // a machine too slow for that in one round gets another.
    bool raced = false;
    for (int round = 1; round <= 3 && !raced; ++round) {
        SCOPED_TRACE(round);
        const auto uninstalled = std::chrono::steady_clock::now();
        ASSERT_EQ(run(downloadedCopy_, {"--uninstall", "--silent"}).status, 0);
        const auto removalStarted = std::chrono::steady_clock::now();
        // What the uninstall left for the removal to delete.
        std::vector<fs::path> pending;
        std::error_code unreadable;
        for (const auto& entry : fs::directory_iterator(folder, unreadable)) pending.push_back(entry.path());
        EXPECT_FALSE(pending.empty());
        ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
        raced = std::chrono::steady_clock::now() - removalStarted < std::chrono::milliseconds(900);

        // The removal has run: what it was to delete, under a name no install
        // uses, is gone; and well past its delay the new install is whole.
        for (const fs::path& left : pending) {
            if (left.filename() != "quillon-agent.exe") {
                EXPECT_TRUE(goneWithinFiveSeconds(left)) << left;
            }
        }
        std::this_thread::sleep_until(uninstalled + std::chrono::seconds(3));
        EXPECT_TRUE(fs::is_regular_file(host(where.targetExe)));
        EXPECT_TRUE(hostText(where.targetExe) == fileText(downloadedCopy_.string())) << "the new copy";
        EXPECT_EQ(hostText(where.manifestPath), nativeManifestText(where.targetExe));
        const auto keys = registryKeys();
        for (const BrowserTarget& browser : kBrowserTargets) EXPECT_TRUE(keys.contains(browserKey(browser)));
        EXPECT_TRUE(keys.contains(std::string(kUninstallKey)));
    }
    if (!raced) std::cout << "note: no install ended within the removal's delay; the race was not shown\n";
}

// A name still taken by what no uninstall deletes (an uninstalled copy still
// running; here a folder of that name, which is never entered) is passed
// over; with none free, the program stays where it is and nothing is started.
TEST_F(Machine, WithNoNameLeftToMoveItAsideTheProgramStays) {
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    auto slot = [&](int n) { return host(uninstalledCopyPath(where.installDir, n)); };
    auto take = [&](int n) {
        fs::create_directories(slot(n));
        std::ofstream(slot(n) / "copy") << "an older copy";
    };
    auto held = [&](int n) { return fileText((slot(n) / "copy").string()); };
    take(1);
    ASSERT_EQ(run(downloadedCopy_, {"--uninstall", "--silent"}).status, 0);
    EXPECT_FALSE(fs::exists(host(where.targetExe)));
    EXPECT_TRUE(goneWithinFiveSeconds(slot(2)));
    EXPECT_EQ(held(1), "an older copy");
    if (!underWine()) {
        EXPECT_EQ(recordedCommands(), expectedRemovalCommand(uninstalledCopyPath(where.installDir, 2), where.installDir));
        fs::remove(root_ / "home" / ".quillon-commands");
    }

    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    for (int n = 2; n <= kUninstalledCopySlots; ++n) take(n);
    uninstallLeavingTheProgramsPathAlone(where);
    EXPECT_TRUE(hostText(where.targetExe) == fileText(downloadedCopy_.string())) << "the program stays";
    for (int n = 1; n <= kUninstalledCopySlots; ++n) EXPECT_EQ(held(n), "an older copy") << n;
    EXPECT_FALSE(fs::exists(slot(kUninstalledCopySlots + 1)));
}

// An uninstalled copy whose removal gave up and the temporary of an install
// that was ended mid-way: an install over them leaves only the program and
// its manifest, and an uninstall leaves no folder.
TEST_F(Machine, LeftoversOfEarlierRunsGoWithTheNextInstallOrUninstall) {
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    const fs::path folder = host(where.installDir);
    auto leaveLeftovers = [&] {
        for (const char* name : {"quillon-agent.exe.uninstalled-1", "quillon-agent.exe.new-4242"})
            fs::copy_file(downloadedCopy_, folder / name, fs::copy_options::overwrite_existing);
    };
    leaveLeftovers();
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"br.quillon.agent.json", "quillon-agent.exe"}));

    leaveLeftovers();
    ASSERT_EQ(run(downloadedCopy_, {"--uninstall", "--silent"}).status, 0);
    EXPECT_TRUE(goneWithinFiveSeconds(folder)) << ::testing::PrintToString(namesIn(folder));
}

TEST_F(Machine, UninstallRemovesTheFolderItRunsInButLeavesOneThatHoldsMore) {
    env_["LOCALAPPDATA"] = (root_ / "Dados & Coisas (1)" / "Configuração local").string();
    ASSERT_EQ(run(downloadedCopy_, {"/S"}).status, 0);
    const InstallLayout where = layout();
    EXPECT_EQ(hostText(where.targetExe), fileText(downloadedCopy_.string()));
    EXPECT_NE(hostText(where.manifestPath).find("Dados \\u0026 Coisas"), std::string::npos);
    // Typed inside the install folder: the removal runs from a folder of its own.
    ASSERT_EQ(run(downloadedCopy_, {"--uninstall", "--silent"}, {}, host(where.installDir)).status, 0);
    EXPECT_TRUE(goneWithinFiveSeconds(host(where.installDir)));
    EXPECT_TRUE(fs::is_directory(host(where.installDir).parent_path()));  // the folder above stays

    ASSERT_EQ(run(downloadedCopy_, {"/S"}).status, 0);
    std::ofstream(host(where.installDir) / "notes.txt") << "mine";
    const Outcome removal = run(host(where.targetExe), {"--silent", "--uninstall"});
    EXPECT_EQ(removal.status, 0);
    EXPECT_EQ(removal.out, "");
    EXPECT_FALSE(fs::exists(host(where.targetExe)));
    EXPECT_TRUE(goneWithinFiveSeconds(host(uninstalledCopyPath(where.installDir, 1))));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(fs::exists(host(where.installDir) / "notes.txt"));

    // The installed copy itself, typed inside its folder, takes the folder along.
    fs::remove(host(where.installDir) / "notes.txt");
    ASSERT_EQ(run(downloadedCopy_, {"/S"}).status, 0);
    const Outcome inside = run(host(where.targetExe), {"--uninstall", "--silent"}, {}, host(where.installDir));
    EXPECT_EQ(inside.status, 0);
    EXPECT_EQ(inside.out, "");
    EXPECT_TRUE(goneWithinFiveSeconds(host(where.installDir)));
}

// Without LOCALAPPDATA and USERPROFILE the install folder is
// AppData\Local\Quillon below the current folder; the removal runs in a
// folder of its own, so it is handed that folder's full path.
TEST_F(Machine, AnInstallFolderRelativeToTheCurrentFolderIsRemovedByItsFullPath) {
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE"}) {
        env_.erase(name);
        unset_.push_back(name);
    }
    const fs::path here = root_ / "Here", folder = here / "AppData" / "Local" / "Quillon";
    fs::create_directories(here);
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}, {}, here).status, 0);
    ASSERT_TRUE(fs::exists(folder / "quillon-agent.exe"));
    ASSERT_TRUE(fs::exists(folder / "br.quillon.agent.json"));

    const Outcome removal = run(downloadedCopy_, {"--uninstall", "--silent"}, {}, here);
    EXPECT_EQ(removal.status, 0);
    EXPECT_EQ(removal.out, "");
    EXPECT_FALSE(fs::exists(folder / "br.quillon.agent.json"));
    EXPECT_TRUE(goneWithinFiveSeconds(folder));
    EXPECT_TRUE(fs::is_directory(folder.parent_path()));
    if (!underWine()) {
        // The current folder as the system gives it, links resolved.
        const std::string full = normalizePath((fs::canonical(here) / "AppData" / "Local" / "Quillon").string());
        const std::string aside = full + "\\quillon-agent.exe.uninstalled-1";
        EXPECT_EQ(recordedCommands(), expectedRemovalCommand(aside, full));
    }
}

// Browsers take the registered manifest path as it stands and read a
// relative "path" in the manifest against the manifest's own folder: a
// relative install folder is written, shown and registered by its full path,
// against the folder the installer starts in, and an uninstall started there
// finds it again.
TEST_F(Machine, ARelativeInstallFolderIsRegisteredByItsFullPath) {
    const fs::path here = root_ / "relcwd";
    fs::create_directories(here);
    // The current folder as the program sees it: under Wine cmd's, on Linux
    // the system's, links resolved.
    const std::string seenHere = underWine() ? windowsForm(here.string()) : normalizePath(fs::canonical(here).string());
    const std::pair<const char*, std::string> cases[] = {
        {"a relative LOCALAPPDATA", joinPath(seenHere, "rel LAD")},
        {"neither LOCALAPPDATA nor USERPROFILE", joinPath(seenHere, "AppData\\Local")},
    };
    for (const auto& [label, base] : cases) {
        SCOPED_TRACE(label);
        if (base.ends_with("rel LAD")) {
            env_["LOCALAPPDATA"] = "rel LAD";  // a blank keeps cmd's set from adding one
        } else {
            for (const char* name : {"LOCALAPPDATA", "USERPROFILE"}) {
                env_.erase(name);
                unset_.push_back(name);
            }
        }
        const InstallLayout where = installLayoutFor(base, std::nullopt);
        const Outcome installed = run(downloadedCopy_, {}, {}, here);
        EXPECT_EQ(installed.status, 0);
        EXPECT_EQ(installed.out, expectedInstallLines(where, true, kNoDriverLines));
        EXPECT_TRUE(hostText(where.targetExe) == fileText(downloadedCopy_.string())) << "the copy, by its full path";
        EXPECT_EQ(hostText(where.manifestPath), nativeManifestText(where.targetExe));

        auto text = [](std::string_view value) { return nlohmann::json{{"type", 1}, {"data", hexOfUtf16(value)}}; };
        auto keys = registryKeys();
        for (const BrowserTarget& browser : kBrowserTargets)
            EXPECT_EQ(keys[browserKey(browser)][""], text(where.manifestPath)) << browser.displayName;
        auto& entry = keys[std::string(kUninstallKey)];
        EXPECT_EQ(entry["InstallLocation"], text(where.installDir));
        EXPECT_EQ(entry["UninstallString"], text("\"" + where.targetExe + "\" --uninstall"));
        EXPECT_EQ(entry["DisplayIcon"], text(where.targetExe));

        const Outcome removal = run(downloadedCopy_, {"--uninstall", "--silent"}, {}, here);
        EXPECT_EQ(removal.status, 0);
        EXPECT_FALSE(fs::exists(host(where.manifestPath)));
        EXPECT_TRUE(goneWithinFiveSeconds(host(where.installDir)));
        keys = registryKeys();
        for (const BrowserTarget& browser : kBrowserTargets) EXPECT_FALSE(keys.contains(browserKey(browser)));
        EXPECT_FALSE(keys.contains(std::string(kUninstallKey)));
    }
}

TEST_F(Machine, APathTheInterpreterWouldExpandKeepsTheProgramButRemovesTheRest) {
    env_["LOCALAPPDATA"] = (root_ / "100%HOME%").string();
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    uninstallLeavingTheProgramsPathAlone(where);
    EXPECT_TRUE(fs::exists(host(where.targetExe)));
}

// Puts at the path a folder, or a link to the folder `linkedTo`, holding a
// read-only file (to Windows); returns that file's path.
fs::path putFolderHoldingAFile(const fs::path& path, const std::optional<fs::path>& linkedTo) {
    const fs::path kept = linkedTo.value_or(path) / "keep.txt";
    if (linkedTo) {
        fs::create_directories(*linkedTo);
        fs::create_directory_symlink(*linkedTo, path);
    } else {
        fs::create_directory(path);
    }
    std::ofstream(kept) << "mine";
    fs::permissions(kept, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    return kept;
}

// The removal's del forces its way through read-only files and empties a
// folder it is handed; a link to a folder shows to Windows as a reparse point.
TEST_F(Machine, AnythingButAPlainFileAtTheProgramsPathIsLeftAlone) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a folder" : "a folder");
        ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
        const InstallLayout where = layout();
        const fs::path program = host(where.targetExe), elsewhere = root_ / "elsewhere";
        fs::remove(program);
        const fs::path kept = putFolderHoldingAFile(program, link ? std::optional(elsewhere) : std::nullopt);

        uninstallLeavingTheProgramsPathAlone(where);
        EXPECT_TRUE(link ? fs::is_symlink(program) : fs::is_directory(program));
        EXPECT_TRUE(fs::exists(kept));
        fs::remove_all(host(where.installDir));
    }
}

// Nor is an install folder that is itself a link (to Windows, a reparse
// point): the executable seen through it stays where the link leads, and the
// link stays too.
TEST_F(Machine, AnInstallFolderThatIsALinkKeepsTheProgramItLeadsTo) {
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    const fs::path folder = host(where.installDir), elsewhere = root_ / "elsewhere";
    fs::rename(folder, elsewhere);
    fs::create_directory_symlink(elsewhere, folder);

    uninstallLeavingTheProgramsPathAlone(where);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // twice the delay, and more
    EXPECT_TRUE(fs::is_symlink(folder));
    EXPECT_TRUE(fileText((elsewhere / "quillon-agent.exe").string()) == fileText(downloadedCopy_.string()))
        << "the program the link leads to";
    EXPECT_FALSE(fs::exists(elsewhere / "br.quillon.agent.json"));
}

// A ping.bat in the current folder would run in place of the system's ping.
TEST_F(Machine, TheRemovalRunsTheSystemsPingAndNotOneInTheCurrentFolder) {
    if (!underWine()) GTEST_SKIP() << "only the real interpreter runs what it finds";
    const fs::path here = root_ / "Here";
    fs::create_directories(here);
    std::ofstream(here / "ping.bat") << "echo ran>\"" << windowsForm((here / "ran.txt").string()) << "\"\r\n";
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    EXPECT_EQ(run(downloadedCopy_, {"--uninstall", "--silent"}, {}, here).status, 0);
    EXPECT_TRUE(goneWithinFiveSeconds(host(where.installDir)));
    EXPECT_FALSE(fs::exists(here / "ran.txt"));
}

// The plant is a copy of the program: were it run as the interpreter, it
// would install again.
TEST_F(Machine, ACmdExePlantedBesideTheUninstallingCopyIsNotRun) {
    if (!underWine()) GTEST_SKIP() << "only Windows looks for a program beside the one that starts it";
    const fs::path plant = root_ / "Plant";
    fs::create_directories(plant);
    fs::copy_file(downloadedCopy_, plant / "quillon-agent.exe");
    fs::copy_file(downloadedCopy_, plant / "cmd.exe");
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    EXPECT_EQ(run(plant / "quillon-agent.exe", {"--uninstall", "--silent"}).status, 0);
    EXPECT_TRUE(goneWithinFiveSeconds(host(where.installDir)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(host(where.installDir)));
    EXPECT_FALSE(registryKeys().contains(std::string(kUninstallKey)));
}

TEST_F(Machine, AtAConsoleTheLinesShowAsText) {
    const Outcome console = runAtConsole(downloadedCopy_, {"--uninstall"});
    EXPECT_EQ(console.status, 0);
    EXPECT_NE(console.out.find("\n  → Desinstalando Quillon Agent...\n"), std::string::npos) << console.out;
    EXPECT_NE(console.out.find("\n  ✓ Quillon Agent desinstalado.\n"), std::string::npos) << console.out;
    EXPECT_NE(console.out.find(kPrompt), std::string::npos) << console.out;
}

// The uninstall entry starts the installed copy itself, which stands at its
// prompt: the removal deletes it, and then its folder, once it has ended,
// however long the prompt stood and whether Enter or a closed console window
// ended it.
TEST_F(Machine, TheInstalledCopyUninstallingItselfAtAConsoleIsRemovedOnceItHasEnded) {
    using std::chrono::seconds;
    const std::pair<const char*, AtThePrompt> cases[] = {
        {"Enter typed at once", {}},
        {"Enter typed after 4 s", {seconds(4)}},
        {"ended at the prompt", {seconds(0), true}},
    };
    for (const auto& [label, atThePrompt] : cases) {
        SCOPED_TRACE(label);
        for (int round = 1;; ++round) {
            ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
            const InstallLayout where = layout();
            const Outcome console = runAtConsole(host(where.targetExe), {"--uninstall"}, atThePrompt);
            // On a loaded machine Wine's console has been seen to keep the cmd
            // that started a program from ending for good, the program's
            // own end not quite done, with or without an uninstall: such a
            // round says nothing of the removal, and is run again from a
            // clean folder once the removal has let go of it.
            if (underWine() && console.status < 0 && round < 3) {
                std::cout << "note: Wine's console did not end (" << label << "); the round is run again\n";
                std::error_code ignored;
                fs::remove_all(host(where.installDir), ignored);
                std::this_thread::sleep_for(std::chrono::seconds(3));
                continue;
            }
            if (!atThePrompt.endTheProgram) {
                EXPECT_EQ(console.status, 0) << console.out;
            }
            EXPECT_NE(console.out.find("\n  ✓ Quillon Agent desinstalado.\n"), std::string::npos) << console.out;
            EXPECT_NE(console.out.find(kPrompt), std::string::npos) << console.out;
            EXPECT_FALSE(registryKeys().contains(std::string(kUninstallKey)));
            EXPECT_TRUE(goneWithinFiveSeconds(host(uninstalledCopyPath(where.installDir, 1))));
            EXPECT_TRUE(goneWithinFiveSeconds(host(where.installDir)));
            break;
        }
    }
}

// The program itself has no registry to install into on Linux: started from
// a console it stops on the installer's fatal line before it writes a thing,
// neither in the folder it was started in nor in HOME.
TEST_F(Machine, TheProductBinaryInstallsNothingOnLinux) {
    if (underWine()) GTEST_SKIP() << "a Linux program";
    const fs::path here = root_ / "here";
    fs::create_directories(here);
    env_.erase("LOCALAPPDATA");
    const Outcome refused = run(QUILLON_PRODUCT_BINARY, {}, {}, here);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("  \u2717 Nenhum browser compatível encontrado (Chrome, Brave ou Edge).\n"),
              std::string::npos);
    EXPECT_EQ(refused.out.find("configurado"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(here));
    EXPECT_TRUE(fs::is_empty(root_ / "home"));
}

TEST_F(Machine, APipeOrAFileOnStandardInputRunsTheAgentWhateverTheArguments) {
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const std::string ping = R"({"type":"QUILLON_PING"})";
    const std::string frame = std::string{char(ping.size()), 0, 0, 0} + ping;
    // Wine cannot describe a unix file given as standard input.
    auto kinds = underWine() ? std::vector{Input::Kind::Pipe} : std::vector{Input::Kind::Pipe, Input::Kind::File};
    for (const Input::Kind kind : kinds) {
        SCOPED_TRACE(kind == Input::Kind::Pipe ? "a pipe" : "a file");
        const Outcome agent = run(downloadedCopy_, {"--uninstall", "--silent"}, {kind, frame});
        EXPECT_EQ(agent.status, 0);
        EXPECT_NE(agent.out.find(R"({"type":"QUILLON_PONG","version":"1.1.2"})"), std::string::npos);
        EXPECT_TRUE(fs::exists(host(layout().manifestPath)));
        EXPECT_TRUE(registryKeys().contains(std::string(kUninstallKey)));
    }
}

// Wine's own save of the registry keeps a text value as "name"="text" only
// when its data is the text with exactly one closing NUL. The prefix's own
// LOCALAPPDATA here; the server is let end to save, then kept for the rest.
TEST_F(Machine, TheRegistryAsWineSavesItHoldsEachTextWithItsClosingNul) {
    if (!underWine()) GTEST_SKIP() << "the registry Wine saves";
    env_.erase("LOCALAPPDATA");
    ASSERT_EQ(run(downloadedCopy_, {}).status, 0);
    const InstallLayout where = layout();
    // The server holds no stream of this process, as in the lane's own set-up.
    ASSERT_EQ(std::system("timeout 60 wineserver -w && wineserver -p3 </dev/null >/dev/null 2>&1"), 0);
    const std::string saved = fileText((fs::path(std::getenv("WINEPREFIX")) / "user.reg").string());
    auto regText = [](const std::string& text) {
        std::string escaped;
        for (char c : text) {
            if (c == '\\' || c == '"') escaped += '\\';
            escaped += c;
        }
        return escaped;
    };
    for (const std::string& line :
         {std::string(R"("DisplayName"="Quillon Agent")"), std::string(R"("DisplayVersion"="1.1.2")"),
          "\"InstallLocation\"=\"" + regText(where.installDir) + "\"",
          "\"UninstallString\"=\"" + regText("\"" + where.targetExe + "\" --uninstall") + "\"",
          "@=\"" + regText(where.manifestPath) + "\"", std::string(R"("NoModify"=dword:00000001)"),
          std::string(R"("NoRepair"=dword:00000001)")})
        EXPECT_NE(saved.find("\n" + line + "\n"), std::string::npos) << line;
}

// The uninstalled copy still runs (a browser's host), so the removal keeps
// trying; meanwhile a folder, or a link to one, is put at its moved-aside
// name. The removal's forced deletion would empty it: it is left whole.
TEST_F(Machine, AFolderPutAtTheMovedAsideNameDuringTheWaitKeepsItsContent) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to a folder" : "a folder");
        ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
        const InstallLayout where = layout();
        const fs::path aside = host(uninstalledCopyPath(where.installDir, 1)), elsewhere = root_ / "elsewhere";
        fs::path kept;
        {
            ServingCopy serving(launch(nameOf(host(where.targetExe)), {}, {}), root_ / "serving.err");
            ASSERT_EQ(serving.ping(), R"({"type":"QUILLON_PONG","version":"1.1.2"})");
            ASSERT_EQ(run(downloadedCopy_, {"--uninstall", "--silent"}).status, 0);
            ASSERT_TRUE(fs::exists(aside));
            // Past the first try, which the running copy refused, into the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            fs::remove(aside);  // the running copy keeps its file open
            kept = putFolderHoldingAFile(aside, link ? std::optional(elsewhere) : std::nullopt);
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // more tries
            EXPECT_EQ(fileText(kept.string()), "mine");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the copy has ended: more tries
        EXPECT_TRUE(link ? fs::is_symlink(aside) : fs::is_directory(aside));
        EXPECT_EQ(fileText(kept.string()), "mine");
        fs::remove_all(host(where.installDir));
        fs::remove_all(elsewhere);
    }
}

// Where the command line cannot be split by shell32 (which does not load
// without a desktop or window station, as for unattended uninstalls), an
// uninstall still uninstalls, or changes nothing: it never installs.
TEST_F(Machine, AnUninstallWithoutShell32NeverInstalls) {
    if (!underWine()) GTEST_SKIP() << "a Windows library";
    env_.erase("LOCALAPPDATA");  // the program starts without cmd: the prefix's own
    ASSERT_EQ(run(downloadedCopy_, {"--silent"}).status, 0);
    const InstallLayout where = layout();
    const std::string registry = registryFile();
    // Wine takes the override from the Linux environment of the program it
    // starts, not from cmd's; the server and its own processes must run
    // without it, so a program run just before keeps the server up.
    Launch withoutShell32;
    withoutShell32.words = {"wine", where.targetExe, "--uninstall", "--silent"};
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("WINEDLLOVERRIDES=")) withoutShell32.env.emplace_back(*entry);
    withoutShell32.env.push_back("WINEDLLOVERRIDES=shell32=d");
    ASSERT_EQ(wineCommand({"cmd", "/c", "exit"}).status, 0);
    const Outcome removal = spawnAndWait(withoutShell32, {}, root_ / "stdin", root_ / "stdout", root_ / "stderr");
    EXPECT_EQ(removal.out.find("Instala"), std::string::npos) << removal.out;
    if (removal.status == 1) {
        EXPECT_EQ(registryFile(), registry);
        EXPECT_TRUE(fs::exists(host(where.manifestPath)));
    } else {
        EXPECT_EQ(removal.status, 0);
        EXPECT_EQ(removal.out, "");
        const auto keys = registryKeys();
        EXPECT_FALSE(keys.contains(std::string(kUninstallKey)));
        for (const BrowserTarget& browser : kBrowserTargets) EXPECT_FALSE(keys.contains(browserKey(browser)));
        EXPECT_FALSE(fs::exists(host(where.manifestPath)));
        // Moved aside for the removal; Wine's cmd, which inherits the
        // override, is not counted on to delete it.
        EXPECT_FALSE(fs::exists(host(where.targetExe)));
    }
}

}  // namespace
}  // namespace quillon
