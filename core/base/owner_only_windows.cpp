#include "base/owner_only.h"

#include <aclapi.h>
#include <vector>

#include "base/files.h"

namespace tessaly {

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};

Error winError(std::string_view op, const std::filesystem::path& path, unsigned long code) {
    return Error(std::string(op) + " " + PathText(path) + ": " + WindowsErrorText(code));
}

// The TOKEN_USER of this process; its User.Sid points into the buffer.
Result<std::vector<unsigned char>> currentUser() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return Fail("OpenProcessToken: " + WindowsErrorText(GetLastError()));
    }
    const std::unique_ptr<void, HandleCloser> token(raw);
    DWORD size = 0;
    GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) {
        return Fail("GetTokenInformation: " + WindowsErrorText(GetLastError()));
    }
    return buffer;
}

PSID sidOf(std::vector<unsigned char>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Result<ACLPtr> OwnerOnlyACL() {
    auto user = currentUser();
    if (!user) return std::unexpected(user.error());
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = FILE_ALL_ACCESS;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sidOf(*user));
    PACL acl = nullptr;
    if (const DWORD r = SetEntriesInAclW(1, &access, nullptr, &acl); r != ERROR_SUCCESS) {
        return Fail("SetEntriesInAcl: " + WindowsErrorText(r));
    }
    return ACLPtr(acl);
}

Result<void> restrictToOwner(const std::filesystem::path& dir) {
    // Wine would turn the list into modes that open the folder to everyone;
    // there the folder's POSIX mode already decides.
    if (RunningUnderWine()) return {};
    auto acl = OwnerOnlyACL();
    if (!acl) return std::unexpected(acl.error());
    std::wstring name = dir.wstring();
    const DWORD r = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, acl->get(), nullptr);
    if (r != ERROR_SUCCESS) return std::unexpected(winError("SetNamedSecurityInfo", dir, r));
    return {};
}

Result<bool> IsOwnerOnly(const ACL* acl) {
    // No list at all lets everyone in.
    if (acl == nullptr || acl->AceCount == 0) return false;
    auto user = currentUser();
    if (!user) return std::unexpected(user.error());
    for (WORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(acl), i, &ace)) return false;
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (!EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sidOf(*user))) return false;
    }
    return true;
}

Result<bool> IsOwnerOnly(const std::filesystem::path& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD r = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &acl, nullptr, &raw);
    if (r != ERROR_SUCCESS) return std::unexpected(winError("GetNamedSecurityInfo", path, r));
    const std::unique_ptr<void, LocalFreer> descriptor(raw);
    return IsOwnerOnly(acl);
}

}  // namespace tessaly
