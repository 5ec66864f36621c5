/*
 * Installs the agent for the current user, or hands over to runUninstaller when the arguments ask
 * for it. install runs in a fixed order: check that registry calls work, build the absolute
 * layout, create the folder and delete leftover copies. It then copies the executable, writes the
 * manifest naming it, registers the manifest under each browser's hosts key, writes the uninstall
 * entry and reports the token drivers found. A step that cannot go on calls console.fatalf, which
 * ends the run before the later steps.
 */
#include <cstdlib>
#include <string>

#include "installer/installer.h"
#include "common/paths.h"
#include "common/version.h"
#include "installer/install_layout.h"
#include "installer/installer_console.h"
#include "installer/leftover_copies.h"
#include "installer/native_manifest.h"
#include "platform/args.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "token/module_list.h"

namespace quillon {

namespace {

constexpr unsigned kExecutableMode = 0755;
constexpr unsigned kManifestMode = 0644;
constexpr std::string_view kNoBrowserFound = "Nenhum browser compatível encontrado (Chrome, Brave ou Edge).";
constexpr std::string_view kFolderNotCreated = "Não foi possível criar o diretório de instalação: ";

void showBanner(const InstallerConsole& console) {
    console.say("");
    console.say(kTopBorder);
    console.sayf(kTitleFormat, kVersion);
    console.say(kSubtitleLine);
    console.say(kBottomBorder);
    console.say("");
}

// Copies the running executable to targetExe, unless it is already running
// from there (the same normalised path, letter case aside: the path it was
// started by keeps whatever case was typed).
void installExecutable(const InstallerConsole& console, const InstallLayout& layout) {
    auto running = platform::executablePath();
    if (!running)
        console.fatalf("Não foi possível determinar o caminho do executável: " + running.error().text);
    // Copying onto itself is skipped: a run started from the install folder already is the target,
    // a running program that replaceWholeFile would refuse to open.
    if (!platform::samePathIgnoringCase(normalizePath(*running), normalizePath(layout.targetExe))) {
        console.sayf("  \u2192 Copiando agente para %s\n", layout.installDir);
        // The whole image is read into memory and written through replaceWholeFile, so an older
        // copy is either replaced entirely or left as it was.
        auto image = platform::readWholeFile(*running);
        if (!image) console.fatalf("Erro ao ler o executável: " + image.error().text);
        if (auto written = platform::replaceWholeFile(layout.targetExe, *image, kExecutableMode); !written)
            console.fatalf("Erro ao copiar o executável: " + written.error().text);
    }
    console.sayf("  \u2713 Agente instalado em: %s\n", layout.targetExe);
}

void registerWithBrowsers(const InstallerConsole& console, const InstallLayout& layout) {
    console.say("  \u2192 Registrando nos browsers...");
    int registered = 0;
    for (const BrowserTarget& browser : kBrowserTargets) {
        // The empty value name sets the key's default value to the manifest path; a browser whose
        // key cannot be set is skipped without a message.
        if (!platform::regSetSZ(browserKey(browser), "", layout.manifestPath)) continue;
        console.sayf("  \u2713 %s configurado.\n", browser.displayName);
        ++registered;
    }
    // The install stops only when none of the three browsers took the registration; one success is
    // enough.
    if (registered == 0)
        console.fatalf(kNoBrowserFound);
}

// Each value is set on its own; one that fails neither stops the others nor shows.
void writeUninstallEntry(const InstallerConsole& console, const InstallLayout& layout) {
    // The path is quoted so a folder with blanks stays one argument; the quiet form adds --silent,
    // which scanInstallerArguments reads back.
    const std::string uninstall = "\"" + layout.targetExe + "\" --uninstall";
    (void)platform::regSetSZ(kUninstallKey, "DisplayName", "Quillon Agent");
    (void)platform::regSetSZ(kUninstallKey, "DisplayVersion", kVersion);
    (void)platform::regSetSZ(kUninstallKey, "Publisher", "Quillon");
    (void)platform::regSetSZ(kUninstallKey, "InstallLocation", layout.installDir);
    (void)platform::regSetSZ(kUninstallKey, "UninstallString", uninstall);
    (void)platform::regSetSZ(kUninstallKey, "QuietUninstallString", uninstall + " --silent");
    (void)platform::regSetSZ(kUninstallKey, "DisplayIcon", layout.targetExe);
    (void)platform::regSetDWORD(kUninstallKey, "NoModify", 1);
    (void)platform::regSetDWORD(kUninstallKey, "NoRepair", 1);
    console.say("  \u2713 Entrada de desinstalação registrada.");
}

void reportDrivers(const InstallerConsole& console) {
    const auto modules = findPkcs11Libraries();
    console.say("");
    if (modules.empty()) {
        console.say("  \u26a0  Nenhum driver de token A3 detectado.");
        console.say("     Instale o driver do seu token (SafeNet, Feitian, etc.).");
        return;
    }
    console.sayf("  \u2713 Driver(s) de token detectado(s): %d\n", modules.size());
    for (const std::string& module : modules) console.sayf("    \u2022 %s\n", module);
}

void showClosing(const InstallerConsole& console) {
    console.say("");
    console.say(kTopBorder);
    console.say(kClosingLine);
    console.say(kBottomBorder);
    console.say("");
    console.say("  Feche e reabra o browser para ativar.");
    console.say("");
    console.pauseUnlessSilent();
}

void install(const InstallerConsole& console) {
    showBanner(console);
    // Without a registry no browser can be told where the host is, so
    // nothing is written where none could be registered.
    if (!platform::openRegistryCalls()) console.fatalf(kNoBrowserFound);
    // The folder is made absolute here, so targetExe and the manifest path written below are full
    // paths.
    const auto found = installLayout();
    if (!found) console.fatalf(std::string(kFolderNotCreated) + found.error().text);
    const InstallLayout& layout = *found;
    if (auto created = platform::createDirectories(layout.installDir); !created)
        console.fatalf(std::string(kFolderNotCreated) + created.error().text);
    // Stale ".new-<digits>" and ".uninstalled-<digits>" copies of the executable are removed
    // before it is written beside them.
    removeLeftoverCopies(layout.targetExe);
    installExecutable(console, layout);
    // The manifest is written only once the executable is in place, and registration follows it,
    // so a registered path names a manifest that was saved.
    if (auto saved = platform::replaceWholeFile(layout.manifestPath,
                                                asBytes(nativeManifestText(layout.targetExe)),
                                                kManifestMode);
        !saved)
        console.fatalf("Erro ao salvar manifesto: " + saved.error().text);
    registerWithBrowsers(console, layout);
    writeUninstallEntry(console, layout);
    reportDrivers(console);
    showClosing(console);
}

}  // namespace

InstallerRequest scanInstallerArguments(const std::vector<std::string>& arguments) {
    InstallerRequest request;
    for (const std::string& argument : arguments) {
        // The flags are independent: each argument is checked against both, so "--uninstall /S"
        // sets both, and a repeated flag changes nothing.
        if (argument == "--uninstall") request.uninstall = true;
        if (argument == "--silent" || argument == "/S" || argument == "/quiet") request.silent = true;
    }
    return request;
}

void runInstaller() {
    const auto arguments = platform::programArguments();
    if (!arguments) {
        // Whether an uninstall or silence was asked cannot be known, so
        // nothing is changed; the line shows, and no prompt waits for a user
        // an unattended run may not have.
        InstallerConsole(false).say("  \u2717 Não foi possível ler os argumentos do programa: " +
                                    arguments.error().text);
        // Ends with status 1, as the header gives for a fatal error, before any file or key is
        // touched.
        std::exit(1);
    }
    const InstallerRequest request = scanInstallerArguments(*arguments);
    // An uninstall takes precedence over an install whatever order the arguments came in; silence
    // is passed on to it.
    if (request.uninstall) {
        runUninstaller(request.silent);
        return;
    }
    install(InstallerConsole(request.silent));
}

}  // namespace quillon
