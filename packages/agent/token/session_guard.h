// A token session closed when its guard goes, on every path out of the scope
// that opened it, an exception passing through included.
#pragma once

#include <pkcs11.h>

#include "token/pkcs11_module.h"

namespace quillon {

// Made before the session is opened and handed the handle right after, with
// nothing that can fail in between: taking the handle allocates nothing.
class SessionGuard {
public:
    explicit SessionGuard(const ModuleContext& ctx) noexcept : ctx_(ctx) {}
    ~SessionGuard() {
        if (held_) closeSession(ctx_, handle_);
    }
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    void hold(CK_SESSION_HANDLE session) noexcept {
        handle_ = session;
        held_ = true;
    }
    CK_SESSION_HANDLE handle() const noexcept { return handle_; }

private:
    const ModuleContext& ctx_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    bool held_ = false;
};

}  // namespace quillon
