/*
 * Runs one PKCS#11 object search. searchObjects starts it from the template, then runBatches pulls
 * handles in batches and passes each to the visitor. SearchEnd calls findObjectsFinal when
 * searchObjects returns. The returned status reflects only the start; errors in later batches just
 * end the search.
 */
#include "token/pkcs11_search.h"

#include <unordered_set>

namespace quillon {

namespace {

// Ends a started search when it goes, however its batches stopped.
class SearchEnd {
public:
    SearchEnd(const ModuleContext& ctx, CK_SESSION_HANDLE session) noexcept : ctx_(ctx), session_(session) {}
    // The result of findObjectsFinal is ignored, because a destructor cannot report it.
    ~SearchEnd() { findObjectsFinal(ctx_, session_); }
    SearchEnd(const SearchEnd&) = delete;
    SearchEnd& operator=(const SearchEnd&) = delete;

private:
    const ModuleContext& ctx_;
    CK_SESSION_HANDLE session_;
};

// Runs the batches until the search ends for any of the reasons above.
void runBatches(const ModuleContext& ctx, CK_SESSION_HANDLE session, CK_ULONG batchSize,
                const std::function<SearchStep(CK_OBJECT_HANDLE)>& visit) {
    std::unordered_set<CK_OBJECT_HANDLE> seen;
    while (true) {
        auto batch = findObjects(ctx, session, batchSize);
        // A failed call and an empty batch both end the search quietly.
        if (!batch || batch->empty()) return;
        for (CK_OBJECT_HANDLE h : *batch)
            if (!seen.insert(h).second || seen.size() > kMaxSearchHandles) return;
        for (CK_OBJECT_HANDLE h : *batch)
            if (visit(h) == SearchStep::Stop) return;
    }
}

}  // namespace

Status searchObjects(const ModuleContext& ctx, CK_SESSION_HANDLE session,
                     std::span<const TemplateAttribute> templ, CK_ULONG batchSize,
                     const std::function<SearchStep(CK_OBJECT_HANDLE)>& visit) {
    if (auto s = findObjectsInit(ctx, session, templ); !s) return s;
    // Built only after the start succeeds, so findObjectsFinal runs only for a search that began.
    const SearchEnd end(ctx, session);
    runBatches(ctx, session, batchSize, visit);
    return {};
}

}  // namespace quillon
