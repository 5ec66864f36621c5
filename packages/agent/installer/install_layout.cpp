#include "installer/install_layout.h"

#include "common/paths.h"
#include "platform/fs.h"

namespace quillon {

namespace {

InstallLayout layoutIn(std::string installDir) {
    InstallLayout layout;
    layout.installDir = std::move(installDir);
    layout.targetExe = joinPathElements({layout.installDir, "quillon-agent.exe"});
    layout.manifestPath = joinPathElements({layout.installDir, std::string(kHostName) + ".json"});
    return layout;
}

}  // namespace

InstallLayout installLayoutFor(const std::optional<std::string>& localAppData,
                               const std::optional<std::string>& userProfile) {
    const std::string base = localAppData && !localAppData->empty()
                                 ? *localAppData
                                 : joinPathElements({userProfile.value_or(""), "AppData", "Local"});
    return layoutIn(joinPathElements({base, "Quillon"}));
}

std::string uninstalledCopyPath(std::string_view installDir, int slot) {
    std::string name = "quillon-agent.exe";
    name += kUninstalledCopyMark;
    name += std::to_string(slot);
    return joinPathElements({installDir, name});
}

// A browser takes the registered manifest path as it stands and reads a
// relative "path" in the manifest against the manifest's own folder, so a
// relative folder (a relative LOCALAPPDATA, or neither variable set) is made
// absolute here, once, against the current folder the files are written in.
Result<InstallLayout> installLayout() {
    const InstallLayout relative =
        installLayoutFor(platform::getEnv("LOCALAPPDATA"), platform::getEnv("USERPROFILE"));
    auto folder = platform::absolutePath(relative.installDir);
    if (!folder) return fail(folder.error());
    return layoutIn(std::move(*folder));
}

std::string browserKey(const BrowserTarget& browser) {
    std::string key = "HKEY_CURRENT_USER\\";
    key += browser.hostsKey;
    key += '\\';
    key += kHostName;
    return key;
}

}  // namespace quillon
