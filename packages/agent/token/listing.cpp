/*
 * Lists the certificates that PKCS#11 tokens show. listCertificates walks the candidate module
 * paths in order. listCertsFromLib walks every slot of one module. listCertsInSlot opens a session
 * and searches it for X.509 certificate objects, which parseCertObject reads and summarises. A
 * failing module, slot or object is logged or dropped and the walk moves on, so a partial list is
 * still a success.
 */
#include "token/listing.h"

#include <string>
#include <unordered_set>

#include "common/format.h"
#include "log/log.h"
#include "token/certificate_summary.h"
#include "token/module_list.h"
#include "token/pkcs11_context.h"
#include "token/pkcs11_search.h"
#include "token/session_guard.h"

namespace quillon {

namespace {

// Handles asked of the module per findObjects call inside searchObjects.
constexpr CK_ULONG kListingBatch = 16;
constexpr std::string_view kNoModule = "nenhuma biblioteca PKCS#11 encontrada no sistema";

// Reads a certificate object's CKA_VALUE and summarises it: "CKA_VALUE vazio"
// when the value cannot be read or is empty, "ParseCertificate: %w" when it
// is not exactly one certificate.
Result<AgentCertInfo> parseCertObject(const ModuleContext& ctx, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE object) {
    static constexpr CK_ATTRIBUTE_TYPE kValue[] = {CKA_VALUE};
    auto values = getAttributeValues(ctx, session, object, kValue);
    // Only CKA_VALUE was requested, so front() is that attribute's bytes.
    if (!values || values->empty() || values->front().empty()) return fail("CKA_VALUE vazio");
    auto info = summarizeCertificate(values->front());
    if (!info) return failWrapped("ParseCertificate: ", std::move(info.error()));
    return info;
}

// The certificates of one slot.
Result<std::vector<AgentCertInfo>> listCertsInSlot(const ModuleContext& ctx, CK_SLOT_ID slot) {
    SessionGuard session(ctx);
    // Read-only tokens refuse read-write sessions; the listing only reads.
    auto opened = openSession(ctx, slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // Some modules refuse a read-write session, so the slot is tried a second time with the serial
    // flag alone.
    if (!opened) opened = openSession(ctx, slot, CKF_SERIAL_SESSION);
    if (!opened) return failWrapped(sformat("OpenSession slot %d: ", slot), std::move(opened.error()));
    session.hold(*opened);

    // Matches only objects of class certificate whose certificate type is X.509.
    const TemplateAttribute templ[] = {ulongAttribute(CKA_CLASS, CKO_CERTIFICATE),
                                       ulongAttribute(CKA_CERTIFICATE_TYPE, CKC_X_509)};
    std::vector<AgentCertInfo> certs;
    // The visitor always returns Continue, so the search stops only when batches run out or when
    // searchObjects' own limits end it.
    auto searched = searchObjects(ctx, session.handle(), templ, kListingBatch, [&](CK_OBJECT_HANDLE object) {
        // Objects that cannot be read or parsed are left out without a word.
        if (auto info = parseCertObject(ctx, session.handle(), object)) certs.push_back(std::move(*info));
        return SearchStep::Continue;
    });
    // Only a failed search start reaches here, and the caller logs it and skips the slot.
    if (!searched) return failWrapped("FindObjectsInit: ", std::move(searched.error()));
    return certs;
}

// The certificates of all slots of one module, duplicates kept.
Result<std::vector<AgentCertInfo>> listCertsFromLib(const std::string& path) {
    auto ctx = getPkcs11Ctx(path);
    if (!ctx) {
        logf("getPkcs11Ctx(%s) erro: %v", path, ctx.error());
        // Passed up unwrapped, unlike the slot-list error below, which gets a "GetSlotList: "
        // prefix.
        return std::unexpected(std::move(ctx.error()));
    }
    const ModuleContext& module = **ctx;

    auto slots = getSlotList(module);
    if (!slots) {
        logf("GetSlotList(%s) erro: %v", path, slots.error());
        return failWrapped("GetSlotList: ", std::move(slots.error()));
    }
    logf("lib %s: %d slots com token", path, slots->size());

    std::vector<AgentCertInfo> all;
    // A failing slot costs only its own certificates. With slots 0 and 1, if slot 1 fails, slot
    // 0's certificates are still returned.
    for (CK_SLOT_ID slot : *slots) {
        logf("  processando slot %d", slot);
        auto certs = listCertsInSlot(module, slot);
        if (!certs) {
            logf("  slot %d erro: %v", slot, certs.error());
            continue;
        }
        logf("  slot %d: %d certificados", slot, certs->size());
        all.insert(all.end(), std::make_move_iterator(certs->begin()), std::make_move_iterator(certs->end()));
    }
    return all;
}

}  // namespace

Result<std::vector<AgentCertInfo>> listCertificates() {
    const std::vector<std::string> libs = findPkcs11Libraries();
    logf("PKCS#11 bibliotecas candidatas: %v", libs);
    if (libs.empty()) {
        logf("ERRO: %s", kNoModule);
        return fail(std::string(kNoModule));
    }

    // Thumbprints already placed in result. Duplicates are removed only here, across all modules.
    std::unordered_set<std::string> kept;
    std::vector<AgentCertInfo> result;
    for (const std::string& lib : libs) {
        logf("tentando lib: %s", lib);
        auto certs = listCertsFromLib(lib);
        if (!certs) {
            logf("lib %s: erro: %v", lib, certs.error());
            continue;
        }
        logf("lib %s: %d certificados encontrados", lib, certs->size());
        for (AgentCertInfo& cert : *certs) {
            // insert reports false for a repeated thumbprint. A certificate seen through two
            // modules therefore keeps the copy from the earlier one in libs.
            if (!kept.insert(cert.Thumbprint).second) continue;
            logf("  cert: %s | taxId: %s | issuer: %s | valido ate: %s", cert.CommonName, cert.TaxId,
                 cert.Issuer, cert.NotAfter);
            result.push_back(std::move(cert));
        }
    }
    logf("total certificados retornados: %d", result.size());
    // Succeeds even when every module failed, giving an empty list.
    return result;
}

}  // namespace quillon
