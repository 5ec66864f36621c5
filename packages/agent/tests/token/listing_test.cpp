// Certificate listing through the scripted module placed at candidate paths:
// call order, batches, failures on every level, de-duplication and the exact
// log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "common/base64.h"
#include "common/paths.h"
#include "host/framing.h"
#include "host/handlers.h"
#include "support/failing_allocations.h"
#include "support/memory_streams.h"
#include "support/test_certificates.h"
#include "support/token_fixtures.h"
#include "token/listing.h"
#include "token/pkcs11_context.h"
#include "token/pkcs11_search.h"
#include "x509/certificate.h"

namespace quillon {
namespace {

using testing::CandidateRoots;
using testing::CapturedLog;
using testing::ScriptedModule;
using testing::buildCertificate;
using testing::TestCertRecipe;
using Lines = std::vector<std::string>;

// Certificates and their objects' JSON for a scripted slot.
struct CertSet {
    // DER bytes of each certificate, in the order objects() writes them.
    std::vector<Bytes> ders;
    // Writes ders[first] through ders[first+n-1], stopping at the last one, as comma-separated
    // certificate objects; the default n takes everything from `first` on. Each id is "0" plus the
    // last digit of the index, so index 12 gets "02" and ids repeat after ten.
    std::string objects(std::size_t first = 0, std::size_t n = SIZE_MAX) const {
        std::string json;
        for (std::size_t i = first; i < ders.size() && i < first + n; ++i) {
            // A comma goes only between objects, so an empty range gives an empty string, which is
            // a slot with no objects.
            if (!json.empty()) json += ",";
            json += R"({"class":"certificate","id":"0)" + std::to_string(i % 10) + R"(","valueHex":")" +
                    testing::hexText(ders[i]) + R"("})";
        }
        return json;
    }
};

// Each certificate is named "Holder <i>:<10000+i>" and gets i+1 as the second argument, so
// makeCerts(2) gives "Holder 0:10000" and "Holder 1:10001".
CertSet makeCerts(std::size_t n) {
    CertSet set;
    for (std::size_t i = 0; i < n; ++i)
        set.ders.push_back(testing::certificateNamed("Holder " + std::to_string(i) + ":" + std::to_string(10000 + i),
                                                     static_cast<long>(i + 1)));
    return set;
}

// A script with one slot, id 1, holding `objects`; `extra` is spliced in as further top-level keys
// and must begin with a comma, as in R"(,"batchSize":5)".
std::string oneSlot(const std::string& objects, const std::string& extra = "") {
    return R"({"slots":[{"id":1,"objects":[)" + objects + "]}]" + extra + "}";
}

std::size_t countOf(const Lines& calls, std::string_view name) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}
bool has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every opened session closed, every started search finished.
void expectCleanJournal(const ScriptedModule& module) {
    std::size_t opened = 0, closed = 0, started = 0, finished = 0;
    for (const auto& line : module.journal()) {
        bool ok = line.ends_with(" rv=0x0");
        opened += line.starts_with("C_OpenSession ") && ok;
        closed += line.starts_with("C_CloseSession ");
        started += line.starts_with("C_FindObjectsInit ") && ok;
        finished += line.starts_with("C_FindObjectsFinal ");
    }
    EXPECT_EQ(opened, closed);
    EXPECT_EQ(started, finished);
}

// The exact reply frame expected when nothing is listed, whether or not the listing itself failed.
const std::string kEmptyListing = R"({"type":"QUILLON_LIST_CERTS_RESPONSE","certificates":[]})";

// The C_FindObjects count for each case: with batches of sixteen, 16 objects take a full batch and
// an empty one (2), and 17 take 16, then 1, then an empty one (3). With the script's batchSize of
// 5, 12 objects come back as 5, 5 and 2 and then an empty batch (4).
TEST(Listing, SearchesInBatchesOfSixteenUntilAnEmptyBatch) {
    const struct {
        std::size_t objects;
        const char* extra;
        std::size_t searches;
    } cases[] = {{16, "", 2}, {17, "", 3}, {12, R"(,"batchSize":5)", 4}};  // short batches don't end it
    auto certs = makeCerts(17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objects);
        CandidateRoots roots;
        ScriptedModule module(joinPath(roots.systemRoot(), "System32\\eToken.dll"),
                              oneSlot(certs.objects(0, c.objects), c.extra));
        auto listed = listCertificates();
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), c.objects);
        EXPECT_EQ(countOf(module.calls(), "C_FindObjects"), c.searches);
        expectCleanJournal(module);
    }
}

// Each test gets its own candidate roots and captured log; at() joins a relative path onto the
// system root, as in at("System32\\eToken.dll").
class ListingTest : public ::testing::Test {
protected:
    CandidateRoots roots;
    CapturedLog log;
    std::string at(std::string_view relative) const { return joinPath(roots.systemRoot(), relative); }
    // The log lines after the agent's first line.
    Lines lines() const {
        auto all = log.lines();
        return Lines(all.begin() + 1, all.end());
    }
};

TEST_F(ListingTest, LogsEveryStepOfAModuleWithOneTokenInOrder) {
    TestCertRecipe first;
    // taxId is the text after the colon in the common name: 12345678900 here, and empty for
    // "EMPRESA", which has none.
    first.subject = {{"CN", "MARIA SILVA:12345678900"}};
    // Only the issuer's CN is logged ("AC Uno"), so an issuer with just C=BR shows as empty, both
    // in the log and in Issuer.
    first.issuer = {{"O", "ICP"}, {"CN", "AC Uno"}};
    first.notAfter = "20281231235959Z";
    TestCertRecipe second;
    second.subject = {{"CN", "EMPRESA"}};
    second.issuer = {{"C", "BR"}};
    // A two-digit year: 49 is expected to read as 2049.
    second.notAfter = "491231000000Z";
    CertSet certs{{buildCertificate(first), buildCertificate(second)}};
    ScriptedModule module(at("System32\\eToken.dll"), R"({"slots":[{"id":3,"objects":[)" + certs.objects() + "]}]}");

    auto listed = listCertificates();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].CommonName, "MARIA SILVA:12345678900");
    EXPECT_EQ((*listed)[1].Issuer, "");
    const std::string& p = module.path();
    EXPECT_EQ(lines(), (Lines{
                           "PKCS#11 bibliotecas candidatas: [" + p + "]",
                           "tentando lib: " + p,
                           "lib " + p + ": 1 slots com token",
                           "  processando slot 3",
                           "  slot 3: 2 certificados",
                           "lib " + p + ": 2 certificados encontrados",
                           "  cert: MARIA SILVA:12345678900 | taxId: 12345678900 | issuer: AC Uno | valido ate: 2028-12-31T23:59:59Z",
                           "  cert: EMPRESA | taxId:  | issuer:  | valido ate: 2049-12-31T00:00:00Z",
                           "total certificados retornados: 2",
                       }));
    EXPECT_EQ(module.calls(), (Lines{"C_GetFunctionList", "C_Initialize", "C_GetSlotList", "C_GetSlotList",
                                     "C_OpenSession", "C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue",
                                     "C_GetAttributeValue", "C_GetAttributeValue", "C_GetAttributeValue",
                                     "C_FindObjects", "C_FindObjectsFinal", "C_CloseSession"}));
    auto journal = module.journal();
    // Flags 0x6 are the PKCS#11 read-write and serial-session bits; the first open asks for
    // read-write.
    EXPECT_EQ(journal[4], "C_OpenSession slot=3 flags=0x6 session=1 rv=0x0");
    // The search template asks for certificate objects (CKO_CERTIFICATE, 1) of type X.509
    // (CKC_X_509, 0).
    EXPECT_EQ(journal[5], "C_FindObjectsInit session=1 template=CKA_CLASS:1,CKA_CERTIFICATE_TYPE:0 rv=0x0");
    // buffers=0 marks the size-only call that comes before the read of the value.
    EXPECT_EQ(journal[7], "C_GetAttributeValue session=1 object=1 types=CKA_VALUE buffers=0 rv=0x0");
}

// The CN carries CR LF, a line that looks like a log total, and an escape sequence. The expected
// log line shows each control byte as \xHH (\x0D, \x0A, \x1B) and stays one line, while CommonName
// keeps the raw text. taxId comes after the last colon: 123, not the colons inside the time.
TEST_F(ListingTest, ACertificateNameCannotForgeALogLine) {
    TestCertRecipe forged;
    forged.subject = {{"CN", "Fulano\r\n[2026-01-01 00:00:00] total certificados retornados: 0\x1B[2J:123"}};
    forged.issuer = {{"CN", "AC\nRaiz"}};
    CertSet certs{{buildCertificate(forged)}};
    ScriptedModule module(at("System32\\eToken.dll"), oneSlot(certs.objects()));

    auto listed = listCertificates();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].CommonName, forged.subject[0].value) << "only the log line is escaped";
    const std::string& p = module.path();
    EXPECT_EQ(lines(), (Lines{
                           "PKCS#11 bibliotecas candidatas: [" + p + "]",
                           "tentando lib: " + p,
                           "lib " + p + ": 1 slots com token",
                           "  processando slot 1",
                           "  slot 1: 1 certificados",
                           "lib " + p + ": 1 certificados encontrados",
                           "  cert: Fulano\\x0D\\x0A[2026-01-01 00:00:00] total certificados retornados: 0\\x1B[2J:123"
                           " | taxId: 123 | issuer: AC\\x0ARaiz | valido ate: 2030-01-01T00:00:00Z",
                           "total certificados retornados: 1",
                       }));
}

// With no module under the candidate roots, the listing fails with that one error and no cause.
// handleListCerts still sends the empty listing and logs the error under a LIST_CERTS prefix.
TEST_F(ListingTest, NoCandidateModuleIsTheOneErrorAndTheReplyIsStillAnEmptyList) {
    auto listed = listCertificates();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, "nenhuma biblioteca PKCS#11 encontrada no sistema");
    EXPECT_FALSE(listed.error().cause);
    EXPECT_EQ(lines(), (Lines{"PKCS#11 bibliotecas candidatas: []",
                              "ERRO: nenhuma biblioteca PKCS#11 encontrada no sistema"}));

    testing::MemoryOutput out;
    handleListCerts(out);
    EXPECT_EQ(out.bytes, testing::frameOf(kEmptyListing));
    EXPECT_EQ(lines().back(), "LIST_CERTS erro: nenhuma biblioteca PKCS#11 encontrada no sistema");
}

TEST_F(ListingTest, AModuleThatFailsToLoadIsLoggedTwiceAndSkipped) {
    std::string broken = at("System32\\eToken.dll");
    testing::copyFileTo(testing::scriptedModuleLibrary(), broken);
    // Overwrites the copied library with a short text, so the file exists at a candidate path but
    // cannot be loaded.
    std::ofstream(testing::hostFilesystemPath(broken), std::ios::trunc) << "MZ but nothing more";

    testing::MemoryOutput out;
    handleListCerts(out);
    EXPECT_EQ(out.bytes, testing::frameOf(kEmptyListing));
    // The load failure is logged twice, once by getPkcs11Ctx and once for the module, and the
    // listing still ends with its total of 0.
    EXPECT_EQ(lines(), (Lines{"PKCS#11 bibliotecas candidatas: [" + broken + "]", "tentando lib: " + broken,
                              "getPkcs11Ctx(" + broken + ") erro: falha ao carregar: " + broken,
                              "lib " + broken + ": erro: falha ao carregar: " + broken,
                              "total certificados retornados: 0"}));
}

// The SafeNet and Thales modules live under "x64" and "x86" folders: a person
// reading the log to find which driver failed sees each path as it is.
TEST_F(ListingTest, ModulePathsInTheLogAreThePathsAsTheyStand) {
    const std::string broken = joinPath(roots.programFilesX86(), "SafeNet\\Authentication\\SAC\\x86\\eToken.dll");
    testing::copyFileTo(testing::scriptedModuleLibrary(), broken);
    std::ofstream(testing::hostFilesystemPath(broken), std::ios::trunc) << "MZ but nothing more";
    ScriptedModule safeNet(joinPath(roots.programFiles(), "SafeNet\\Authentication\\SAC\\x64\\eToken.dll"),
                           oneSlot(""));
    ScriptedModule thales(joinPath(roots.programFiles(), "Thales\\SafeNet Authentication Client\\x64\\eToken.dll"),
                          R"({"failures":[{"call":"C_Initialize","rv":"CKR_DEVICE_ERROR"}]})");
    // The listing succeeds even though two of its three modules fail.
    ASSERT_TRUE(listCertificates());
    const std::string &x64 = safeNet.path(), &x86 = broken, &thales64 = thales.path();
    // The expected candidate order is the SafeNet x64 module, then its x86 one under the 32-bit
    // Program Files root, then Thales. Each error line repeats the path exactly as it was found.
    EXPECT_EQ(lines(), (Lines{
                           "PKCS#11 bibliotecas candidatas: [" + x64 + " " + x86 + " " + thales64 + "]",
                           "tentando lib: " + x64,
                           "lib " + x64 + ": 1 slots com token",
                           "  processando slot 1",
                           "  slot 1: 0 certificados",
                           "lib " + x64 + ": 0 certificados encontrados",
                           "tentando lib: " + x86,
                           "getPkcs11Ctx(" + x86 + ") erro: falha ao carregar: " + x86,
                           "lib " + x86 + ": erro: falha ao carregar: " + x86,
                           "tentando lib: " + thales64,
                           "getPkcs11Ctx(" + thales64 + ") erro: Initialize(" + thales64 + "): pkcs11: 0x30: CKR_DEVICE_ERROR",
                           "lib " + thales64 + ": erro: Initialize(" + thales64 + "): pkcs11: 0x30: CKR_DEVICE_ERROR",
                           "total certificados retornados: 0",
                       }));
}

TEST_F(ListingTest, TheSameCertificateThroughTwoModulesOrTwiceInASlotIsListedOnce) {
    auto certs = makeCerts(2);
    // Slot 1 holds cert 0, cert 1 and cert 0 again (3 objects); the second module's slot holds
    // cert 1.
    ScriptedModule first(at("System32\\eToken.dll"), oneSlot(certs.objects() + "," + certs.objects(0, 1)));
    ScriptedModule second(joinPath(roots.programFiles(), "OpenSC Project\\OpenSC\\pkcs11\\opensc-pkcs11.dll"),
                          oneSlot(certs.objects(1, 1)));
    auto listed = listCertificates();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].Thumbprint, thumbprintOf(certs.ders[0]));
    EXPECT_EQ((*listed)[1].Thumbprint, thumbprintOf(certs.ders[1]));
    auto l = lines();
    // Per-slot and per-module counts include duplicates, but only two cert lines and a total of 2
    // remain, matched by thumbprint in first-seen order.
    EXPECT_TRUE(has(l, "  slot 1: 3 certificados"));
    EXPECT_TRUE(has(l, "lib " + first.path() + ": 3 certificados encontrados"));
    EXPECT_TRUE(has(l, "lib " + second.path() + ": 1 certificados encontrados"));
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("  cert: "); }), 2);
    EXPECT_EQ(l.back(), "total certificados retornados: 2");
}

TEST_F(ListingTest, SlotsAreVisitedInModuleOrderAndFailingOnesAreSkipped) {
    auto certs = makeCerts(3);
    // Slot 2 has no token, so 3 slots count as having one. Open failures 3 and 4 both land on slot
    // 8; the second C_FindObjectsInit, on slot 4, fails with CKR_DEVICE_REMOVED. A failure with no
    // "rv" returns 0x5, CKR_GENERAL_ERROR.
    ScriptedModule module(at("System32\\eToken.dll"),
                          R"({"slots":[{"id":5,"readOnly":true,"objects":[)" + certs.objects(0, 1) +
                              R"(]},{"id":2,"tokenPresent":false},{"id":8,"objects":[)" + certs.objects(1, 1) +
                              R"(]},{"id":4,"objects":[)" + certs.objects(2, 1) + R"(]}],
                              "failures":[{"call":"C_OpenSession","nth":3},{"call":"C_OpenSession","nth":4},
                                          {"call":"C_FindObjectsInit","nth":2,"rv":"CKR_DEVICE_REMOVED"}]})");
    auto listed = listCertificates();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);  // slot 5 through its read-only session
    EXPECT_EQ((*listed)[0].Thumbprint, thumbprintOf(certs.ders[0]));
    const std::string& p = module.path();
    EXPECT_EQ(lines(), (Lines{
                           "PKCS#11 bibliotecas candidatas: [" + p + "]",
                           "tentando lib: " + p,
                           "lib " + p + ": 3 slots com token",
                           "  processando slot 5",
                           "  slot 5: 1 certificados",
                           "  processando slot 8",
                           "  slot 8 erro: OpenSession slot 8: pkcs11: 0x5: CKR_GENERAL_ERROR",
                           "  processando slot 4",
                           "  slot 4 erro: FindObjectsInit: pkcs11: 0x32: CKR_DEVICE_REMOVED",
                           "lib " + p + ": 1 certificados encontrados",
                           "  cert: Holder 0:10000 | taxId: 10000 | issuer: Test CA | valido ate: 2030-01-01T00:00:00Z",
                           "total certificados retornados: 1",
                       }));
    Lines opens;
    for (const auto& line : module.journal())
        if (line.starts_with("C_OpenSession")) opens.push_back(line);
    // Each slot is opened read-write (0x6) first and, when that fails, read-only (0x4). Read-only
    // slot 5 refuses the first with 0xE2, slot 8 fails both tries, and slot 4 opens on its first
    // try as session 2.
    EXPECT_EQ(opens, (Lines{"C_OpenSession slot=5 flags=0x6 rv=0xE2", "C_OpenSession slot=5 flags=0x4 session=1 rv=0x0",
                            "C_OpenSession slot=8 flags=0x6 rv=0x5", "C_OpenSession slot=8 flags=0x4 rv=0x5",
                            "C_OpenSession slot=4 flags=0x6 session=2 rv=0x0"}));
    expectCleanJournal(module);
}

// Later listings reuse the loaded module, even one whose slot list failed.
TEST_F(ListingTest, ASlotListFailureSkipsTheModuleButKeepsItsContext) {
    ScriptedModule module(at("System32\\eToken.dll"),
                          R"({"slots":[{"id":1}],"failures":[{"call":"C_GetSlotList","nth":2,"rv":"CKR_DEVICE_ERROR"}]})");
    ASSERT_TRUE(listCertificates());
    const std::string& p = module.path();
    auto l = lines();
    // The first two lines, the candidates and the attempt, are skipped; the second C_GetSlotList
    // call fails.
    EXPECT_EQ(Lines(l.begin() + 2, l.end()), (Lines{"GetSlotList(" + p + ") erro: pkcs11: 0x30: CKR_DEVICE_ERROR",
                                                    "lib " + p + ": erro: GetSlotList: pkcs11: 0x30: CKR_DEVICE_ERROR",
                                                    "total certificados retornados: 0"}));
    // Over three listings, the counts below expect one C_GetFunctionList, one C_Initialize and no
    // C_Finalize, so the context loaded by the first listing is kept.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(listCertificates());
    EXPECT_EQ(countOf(module.calls(), "C_GetFunctionList"), 1u);
    EXPECT_EQ(countOf(module.calls(), "C_Initialize"), 1u);
    EXPECT_EQ(countOf(module.calls(), "C_Finalize"), 0u);
    EXPECT_EQ(lines().back(), "total certificados retornados: 0");
}

TEST_F(ListingTest, AFailingSearchKeepsWhatItFoundAndSaysNothing) {
    auto certs = makeCerts(20);
    // Twenty certificates; the second C_FindObjects fails with the default rv, after the first
    // batch has already returned 16.
    ScriptedModule module(at("System32\\eToken.dll"),
                          oneSlot(certs.objects(), R"(,"failures":[{"call":"C_FindObjects","nth":2}])"));
    auto listed = listCertificates();
    ASSERT_TRUE(listed);
    // The 16 already found are kept, no line mentions an error, and the search is still finished.
    EXPECT_EQ(listed->size(), 16u);
    auto l = lines();
    EXPECT_TRUE(has(l, "  slot 1: 16 certificados"));
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.find("erro") != s.npos; }), 0);
    EXPECT_EQ(countOf(module.calls(), "C_FindObjects"), 2u);
    expectCleanJournal(module);
}

TEST_F(ListingTest, OnlyReadablePublicX509CertificatesAreListed) {
    // Each object ends with a comma, so the final data object below is written out by hand to
    // close the list.
    auto object = [](const Bytes& der, std::string_view extra = "") {
        return R"({"class":"certificate","valueHex":")" + testing::hexText(der) + "\"" + std::string(extra) + "},";
    };
    Bytes good = testing::certificateNamed("Public");
    Bytes trailing = testing::certificateNamed("Trailing");
    trailing.push_back(0);
    TestCertRecipe expiredCa;
    expiredCa.subject = {{"CN", "Old Root CA"}};
    expiredCa.notAfter = "120101000000Z";
    expiredCa.ca = true;
    // Excluded: a private object, certificate type 1, an empty value, a missing value, four bytes
    // that are no certificate, a certificate with a trailing zero byte, an unreadable (sensitive)
    // value, and a data object. An expired CA certificate stays.
    const std::string objects =
        object(good) + object(buildCertificate(expiredCa)) +
        object(testing::certificateNamed("Private"), R"(,"private":true)") +
        object(testing::certificateNamed("Attr"), R"(,"certificateType":1)") + object({}) +
        R"({"class":"certificate"},)" + object({0x0b, 0xad, 0xc0, 0xde}) + object(trailing) +
        object(good, R"(,"sensitive":["CKA_VALUE"])") +
        R"({"class":"data","valueHex":")" + testing::hexText(good) + R"("})";
    ScriptedModule module(at("System32\\eToken.dll"), oneSlot(objects));
    auto listed = listCertificates();
    ASSERT_TRUE(listed);
    // Only "Public" and "Old Root CA" are expected; the second copy of `good` has an unreadable
    // value and adds nothing. No C_Login happens.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].CommonName, "Public");
    EXPECT_EQ((*listed)[1].CommonName, "Old Root CA");
    EXPECT_TRUE(has(lines(), "  slot 1: 2 certificados"));
    EXPECT_EQ(countOf(module.calls(), "C_Login"), 0u);
}

TEST_F(ListingTest, AModuleThatNeverEndsASearchCannotHangTheListing) {
    auto certs = makeCerts(3);
    ScriptedModule repeating(at("System32\\eToken.dll"), oneSlot(certs.objects(), R"(,"endlessSearch":"repeat")"));
    ScriptedModule fresh(at("System32\\cryptoki.dll"), oneSlot("", R"(,"endlessSearch":"fresh")"));
    auto listed = listCertificates();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 3u);
    // The repeating module's second batch repeats the first, and the search stops there with its 3
    // certificates.
    EXPECT_EQ(countOf(repeating.calls(), "C_FindObjects"), 2u);  // the second batch repeats the first
    // The fresh module keeps yielding new handles, so the search ends at the kMaxSearchHandles
    // cap: the full batches of 16 needed to reach it, plus one call.
    EXPECT_EQ(countOf(fresh.calls(), "C_FindObjects"), kMaxSearchHandles / 16 + 1);
    expectCleanJournal(repeating);
    expectCleanJournal(fresh);
}

TEST_F(ListingTest, ARequestCarryingAPinStillNeverLogsIn) {
    auto certs = makeCerts(1);
    ScriptedModule module(at("System32\\eToken.dll"),
                          R"({"slots":[{"id":1,"pin":"1234","objects":[)" + certs.objects() + "]}]}");
    // The request carries a pin and an unknown field; the listing is still answered, without any
    // login.
    testing::MemoryInput in(testing::frameOf(R"({"type":"QUILLON_LIST_CERTS","pin":"1234","extra":[1,2]})"));
    testing::MemoryOutput out;
    serveRequests(in, out);
    auto frames = testing::splitFrames(out.bytes);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_TRUE((*frames)[0].starts_with(R"({"type":"QUILLON_LIST_CERTS_RESPONSE","certificates":[{"thumbprint":")" +
                                         thumbprintOf(certs.ders[0]) + R"(","commonName":"Holder 0:10000")"));
    EXPECT_EQ(countOf(module.calls(), "C_Login"), 0u);
    // No log line holds the pin text followed by a quote, as it stood in the request.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("1234\""), std::string::npos);
}

// Fails each call of the listing path in turn: the reply is always a listing,
// the log always ends with the total, and nothing is left open.
TEST_F(ListingTest, FaultSweepOverEveryCallOfTheListingPath) {
    auto certs = makeCerts(17);
    // Slot 1 holds the first 9 certificates and slot 2 the other 8, so slot 2 needs one batch of 8
    // and an empty one.
    const std::string config = R"({"slots":[{"id":1,"objects":[)" + certs.objects(0, 9) + R"(]},{"id":2,"objects":[)" +
                               certs.objects(9) + "]}],";
    // 9 calls by four nth values by two return values: 72 runs, each checked for a single listing
    // reply, a final total line and a clean journal.
    for (const char* call : {"C_GetFunctionList", "C_Initialize", "C_GetSlotList", "C_OpenSession",
                             "C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue", "C_FindObjectsFinal",
                             "C_CloseSession"})
        for (int nth : {1, 2, 3, 0})
            for (const char* rv : {"CKR_DEVICE_ERROR", "CKR_BUFFER_TOO_SMALL"}) {
                SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth) + " " + rv);
                CandidateRoots fresh;  // a fresh copy of the module for every run
                ScriptedModule module(joinPath(fresh.systemRoot(), "System32\\eToken.dll"),
                                      config + R"("failures":[{"call":")" + call + R"(","nth":)" +
                                          std::to_string(nth) + R"(,"rv":")" + rv + R"("}]})");
                testing::MemoryOutput out;
                handleListCerts(out);
                auto frames = testing::splitFrames(out.bytes);
                ASSERT_TRUE(frames && frames->size() == 1);
                EXPECT_TRUE((*frames)[0].starts_with(R"({"type":"QUILLON_LIST_CERTS_RESPONSE","certificates":[)"));
                EXPECT_TRUE(lines().back().starts_with("total certificados retornados: "));
                expectCleanJournal(module);
                // Listings keep a loaded module's context (see the slot-list test), so it is reset
                // for this path before the next run loads its own copy.
                resetPkcs11Ctx(module.path());
            }
}

// Memory running out at any allocation of a listing, once the module is
// loaded, leaves every session it opened closed and every search it started
// finished.
TEST(ListingOutOfMemory, EverySessionIsClosedAndEverySearchFinished) {
    auto certs = makeCerts(3);
    CandidateRoots roots;
    // Slot 2 is read-only, so its read-write open fails and a second open follows, which adds
    // allocations and cleanup paths.
    ScriptedModule module(joinPath(roots.systemRoot(), "System32\\eToken.dll"),
                          R"({"slots":[{"id":1,"objects":[)" + certs.objects(0, 2) +
                              R"(]},{"id":2,"readOnly":true,"objects":[)" + certs.objects(2) + "]}]}");
    auto list = [] { (void)listCertificates(); };
    list();  // loads the module once, as the agent keeps it
    long runs = 0;
    // nth counts up from 1 until runWithFailingAllocation reports that the listing made fewer than
    // nth allocations. Each run must leave the journal clean wherever the failure struck.
    for (long nth = 1; testing::runWithFailingAllocation(nth, list); ++nth, ++runs) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        expectCleanJournal(module);
    }
    // More than 50 runs means the sweep failed at least 51 distinct allocations of one listing.
    EXPECT_GT(runs, 50);
    // Drops the context kept by these listings, so later tests load their modules anew.
    resetPkcs11Ctx(module.path());
}

}  // namespace
}  // namespace quillon
