// ACLs, security descriptors, access checks and inheritance.
#include <cstring>

#include "platform/machine.h"
#include "platform/security.h"
#include "upcase.h"

namespace platform {
namespace {

// Copies through memcpy because fields inside a byte buffer may sit at addresses not aligned for
// T; a pointer cast would not be valid there. The caller checks beforehand that sizeof(T) bytes
// can be read.
template <class T>
T Load(const BYTE* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Callers spell out T, as in Store<WORD>, so the number of bytes written is fixed by the field and
// not by the type of the argument.
template <class T>
void Store(BYTE* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// Parses an ACL of at most `available` bytes; nullopt when malformed.
std::optional<std::vector<AceSpec>> ParseAcl(const BYTE* acl, size_t available) {
    // A null list is a failure here, so callers that give null a meaning of its own, such as a
    // null DACL, must test for it first.
    if (acl == nullptr || available < sizeof(ACL)) return std::nullopt;
    BYTE revision = acl[0];
    auto size = Load<WORD>(acl + 2);
    auto count = Load<WORD>(acl + 4);
    // Once size is known to lie within `available`, the loop below needs to compare only against
    // size.
    if ((revision != ACL_REVISION && revision != 4) || size < sizeof(ACL) || size > available)
        return std::nullopt;
    std::vector<AceSpec> out;
    size_t pos = sizeof(ACL);
    for (WORD i = 0; i < count; ++i) {
        // The count in the header is not enough by itself: each ACE header must fit before it is
        // read. Bytes left over after the last ACE are accepted, which is what lets an ACL with
        // free space from InitializeAcl parse.
        if (pos + sizeof(ACE_HEADER) > size) return std::nullopt;
        BYTE type = acl[pos];
        BYTE flags = acl[pos + 1];
        auto aceSize = Load<WORD>(acl + pos + 2);
        // Eight bytes cover the ACE header and the mask, so the mask read below stays inside the
        // ACE. A multiple of 4 keeps the next ACE aligned.
        if (aceSize < 8 || pos + aceSize > size || aceSize % 4 != 0) return std::nullopt;
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE) {
            // Header and mask take 8 bytes, and the shortest SID, one without subauthorities,
            // takes another 8.
            if (aceSize < 8 + 8) return std::nullopt;
            // The limit is what remains of this ACE, not of the whole ACL, so a SID cannot run on
            // into the next ACE.
            size_t sidLength = ValidSidLength(acl + pos + 8, aceSize - 8u);
            if (sidLength == 0) return std::nullopt;
            AceSpec ace;
            ace.type = type;
            ace.flags = flags;
            ace.mask = Load<DWORD>(acl + pos + 4);
            ace.sid = Sid::FromPsid(acl + pos + 8);
            out.push_back(std::move(ace));
        }
        // Other ACE types are kept out of access decisions (they grant nothing).
        pos += aceSize;
    }
    // Entries keep the order they have in the ACL, and CheckAccess depends on it. Skipped types
    // are missing from the result, so an ACL rebuilt from it does not contain them.
    return out;
}

// Header and mask (8 bytes) plus the SID, rounded up to a multiple of 4 as ParseAcl demands. A
// 12-byte SID gives (8 + 12 + 3) & ~3 = 20.
size_t AceBytes(const AceSpec& ace) {
    return (8 + ace.sid.bytes().size() + 3) & ~size_t{3};
}

// Sums the sizes first, then writes each ACE in list order. An empty list still yields the bare
// 8-byte header with a count of 0, so it stays distinct from having no list; one ACE with a
// 12-byte SID gives 8 + 20 = 28 bytes.
std::vector<BYTE> SerializeAcl(const std::vector<AceSpec>& aces) {
    size_t size = sizeof(ACL);
    for (const auto& a : aces) size += AceBytes(a);
    std::vector<BYTE> out(size, 0);
    out[0] = ACL_REVISION;
    Store<WORD>(&out[2], static_cast<WORD>(size));
    Store<WORD>(&out[4], static_cast<WORD>(aces.size()));
    size_t pos = sizeof(ACL);
    for (const auto& a : aces) {
        size_t n = AceBytes(a);
        out[pos] = a.type;
        out[pos + 1] = a.flags;
        Store<WORD>(&out[pos + 2], static_cast<WORD>(n));
        Store<DWORD>(&out[pos + 4], a.mask);
        std::memcpy(&out[pos + 8], a.sid.bytes().data(), a.sid.bytes().size());
        pos += n;
    }
    return out;
}

// Reads the size the ACL states about itself, free space included. Null gives 0, which ParseAcl
// rejects as too short.
size_t AclLength(const void* acl) {
    if (acl == nullptr) return 0;
    return Load<WORD>(static_cast<const BYTE*>(acl) + 2);
}

// A descriptor in parts.
struct Parsed {
    // Serialize takes only the protected and defaulted bits from here; the present bits come from
    // the bools below.
    WORD control = 0;
    // An empty Sid, here and in group, means that the descriptor does not name one.
    Sid owner;
    Sid group;
    // Together with daclNull and dacl this holds three states: no DACL, a null DACL, and a real
    // list that may be empty. The first two grant everything in CheckAccess, while an empty list
    // grants nothing beyond the owner's rights, so code that changes one of the fields must keep
    // the others in step.
    bool daclPresent = false;
    bool daclNull = false;  // present without a list: everyone has every right
    std::vector<AceSpec> dacl;
    bool saclPresent = false;
    // Kept as raw bytes because ParseAcl drops ACE types other than allow and deny; a SACL rebuilt
    // from AceSpec entries would lose its audit ACEs.
    std::vector<BYTE> saclBytes;
};

// Reads both layouts, and the SE_SELF_RELATIVE bit picks which. In the self-relative form
// `available` bounds every offset; in the absolute form it bounds only the structure itself, as
// the parts lie elsewhere in memory. One malformed part fails the whole descriptor.
std::optional<Parsed> ParseDescriptor(const void* descriptor, size_t available) {
    if (descriptor == nullptr) return std::nullopt;
    const auto* b = static_cast<const BYTE*>(descriptor);
    // The revision and control word fill the first 4 bytes in both layouts, so they can be read
    // before the layout is known.
    if (available < 4 || b[0] != SECURITY_DESCRIPTOR_REVISION) return std::nullopt;
    Parsed p;
    p.control = Load<WORD>(b + 2);
    if (p.control & SE_SELF_RELATIVE) {
        if (available < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return std::nullopt;
        auto owner = Load<DWORD>(b + 4), group = Load<DWORD>(b + 8), sacl = Load<DWORD>(b + 12),
             dacl = Load<DWORD>(b + 16);
        // Offset 0 means the part is absent and succeeds with `out` left empty, whereas an offset
        // outside the buffer or an invalid SID is a failure.
        auto sidAt = [&](DWORD off, Sid& out) {
            if (off == 0) return true;
            if (off >= available) return false;
            size_t n = ValidSidLength(b + off, available - off);
            if (n == 0) return false;
            out = Sid::FromPsid(b + off);
            return true;
        };
        if (!sidAt(owner, p.owner) || !sidAt(group, p.group)) return std::nullopt;
        p.daclPresent = (p.control & SE_DACL_PRESENT) != 0;
        if (p.daclPresent) {
            // The present bit with a zero offset is how a null DACL is stored, which is not the
            // same as a missing one.
            if (dacl == 0) {
                p.daclNull = true;
            } else {
                if (dacl >= available) return std::nullopt;
                auto aces = ParseAcl(b + dacl, available - dacl);
                if (!aces) return std::nullopt;
                p.dacl = std::move(*aces);
            }
        }
        // Unlike the DACL, a SACL flagged present but with offset 0 is treated as absent.
        p.saclPresent = (p.control & SE_SACL_PRESENT) != 0 && sacl != 0;
        if (p.saclPresent) {
            // The parsed entries are thrown away; the call only validates. It also proves that the
            // ACL's stated size fits the buffer, which the copy below relies on.
            if (sacl >= available || !ParseAcl(b + sacl, available - sacl)) return std::nullopt;
            p.saclBytes.assign(b + sacl, b + sacl + AclLength(b + sacl));
        }
    } else {
        if (available < sizeof(SECURITY_DESCRIPTOR)) return std::nullopt;
        SECURITY_DESCRIPTOR sd;
        std::memcpy(&sd, b, sizeof(sd));
        if (sd.Owner != nullptr) {
            // The pointer was not null, so an empty Sid here means it did not lead to a valid SID.
            p.owner = Sid::FromPsid(sd.Owner);
            if (p.owner.empty()) return std::nullopt;
        }
        if (sd.Group != nullptr) {
            p.group = Sid::FromPsid(sd.Group);
            if (p.group.empty()) return std::nullopt;
        }
        p.daclPresent = (p.control & SE_DACL_PRESENT) != 0;
        if (p.daclPresent) {
            if (sd.Dacl == nullptr) {
                p.daclNull = true;
            } else {
                // Separate memory has no outer length to check against, so the list's own size
                // field serves as the limit for its ACEs.
                auto aces = ParseAcl(reinterpret_cast<const BYTE*>(sd.Dacl), AclLength(sd.Dacl));
                if (!aces) return std::nullopt;
                p.dacl = std::move(*aces);
            }
        }
        p.saclPresent = (p.control & SE_SACL_PRESENT) != 0 && sd.Sacl != nullptr;
        if (p.saclPresent) {
            const auto* s = reinterpret_cast<const BYTE*>(sd.Sacl);
            if (!ParseAcl(s, AclLength(s))) return std::nullopt;
            p.saclBytes.assign(s, s + AclLength(s));
        }
    }
    return p;
}

// Lays the parts out as header, owner, group, SACL, DACL, and leaves the offset of an absent part
// at 0. With a 12-byte owner, no group or SACL and a 28-byte DACL, the owner starts at 20, the
// DACL at 32, and the total is 60 bytes.
SecurityDescriptorBytes Serialize(const Parsed& p) {
    // A null DACL leaves this vector empty, so its offset stays 0 while the present bit is still
    // set; ParseDescriptor reads that back as null. A real but empty list has its 8 header bytes
    // and so gets an offset.
    std::vector<BYTE> dacl = (p.daclPresent && !p.daclNull) ? SerializeAcl(p.dacl) : std::vector<BYTE>{};
    size_t size = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    DWORD ownerOff = 0, groupOff = 0, saclOff = 0, daclOff = 0;
    if (!p.owner.empty()) {
        ownerOff = static_cast<DWORD>(size);
        size += p.owner.bytes().size();
    }
    if (!p.group.empty()) {
        groupOff = static_cast<DWORD>(size);
        size += p.group.bytes().size();
    }
    if (p.saclPresent) {
        saclOff = static_cast<DWORD>(size);
        size += p.saclBytes.size();
    }
    if (!dacl.empty()) {
        daclOff = static_cast<DWORD>(size);
        size += dacl.size();
    }
    SecurityDescriptorBytes out(size, 0);
    // The present bits are rebuilt from the parts actually written, so control word and offsets
    // agree. Other bits of the source control word, apart from those listed, are dropped.
    WORD control = static_cast<WORD>(
        (p.control & (SE_DACL_PROTECTED | SE_DACL_DEFAULTED | SE_OWNER_DEFAULTED | SE_GROUP_DEFAULTED)) |
        SE_SELF_RELATIVE);
    if (p.daclPresent) control |= SE_DACL_PRESENT;
    if (p.saclPresent) control |= SE_SACL_PRESENT;
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    Store<WORD>(&out[2], control);
    Store<DWORD>(&out[4], ownerOff);
    Store<DWORD>(&out[8], groupOff);
    Store<DWORD>(&out[12], saclOff);
    Store<DWORD>(&out[16], daclOff);
    if (ownerOff) std::memcpy(&out[ownerOff], p.owner.bytes().data(), p.owner.bytes().size());
    if (groupOff) std::memcpy(&out[groupOff], p.group.bytes().data(), p.group.bytes().size());
    if (saclOff) std::memcpy(&out[saclOff], p.saclBytes.data(), p.saclBytes.size());
    if (daclOff) std::memcpy(&out[daclOff], dacl.data(), dacl.size());
    return out;
}

// Replaces the generic bits by the object type's own rights, so that masks can be compared bit by
// bit. GENERIC_READ | DELETE becomes GenericRead | DELETE; a mask without generic bits comes back
// unchanged.
ACCESS_MASK MapMask(ACCESS_MASK mask, const GENERIC_MAPPING& m) {
    if (mask & GENERIC_READ) mask |= m.GenericRead;
    if (mask & GENERIC_WRITE) mask |= m.GenericWrite;
    if (mask & GENERIC_EXECUTE) mask |= m.GenericExecute;
    if (mask & GENERIC_ALL) mask |= m.GenericAll;
    return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

}  // namespace

// Input that is already self-relative is also parsed and laid out afresh, so the result has the
// part order and control bits that Serialize produces.
std::optional<SecurityDescriptorBytes> MakeSelfRelative(const void* descriptor, size_t available) {
    auto p = ParseDescriptor(descriptor, available);
    if (!p) return std::nullopt;
    return Serialize(*p);
}

bool IsValidSelfRelative(const BYTE* bytes, size_t length) {
    if (bytes == nullptr || length < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
    // The absolute form is refused because its pointers have no meaning in a stored block of
    // bytes.
    if (!(Load<WORD>(bytes + 2) & SE_SELF_RELATIVE)) return false;
    return ParseDescriptor(bytes, length).has_value();
}

// Grants all the requested rights or none. The result is the mapped request, or with
// MAXIMUM_ALLOWED everything granted. A request for no rights succeeds and returns 0, so callers
// must look at *denied and not at the mask to learn of a refusal.
ACCESS_MASK CheckAccess(const SecurityDescriptorBytes& descriptor, const Token& token, ACCESS_MASK desired,
                        const GENERIC_MAPPING& mapping, bool* denied) {
    *denied = false;
    bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    // MAXIMUM_ALLOWED asks a question and is not itself a right, so it is removed before the
    // request is compared with what was granted.
    ACCESS_MASK wanted = MapMask(desired & ~MAXIMUM_ALLOWED, mapping);
    const ACCESS_MASK all = mapping.GenericAll | STANDARD_RIGHTS_ALL;
    // This right hangs on an enabled privilege and is settled before the DACL is read; the bit is
    // added to `granted` further down.
    if ((wanted & ACCESS_SYSTEM_SECURITY) && !token.HasEnabledPrivilege(SE_SECURITY_NAME)) {
        *denied = true;
        return 0;
    }
    auto parsed = ParseDescriptor(descriptor.data(), descriptor.size());
    // A descriptor that does not parse, an empty one included, refuses access.
    if (!parsed) {
        *denied = true;
        return 0;
    }
    ACCESS_MASK granted = 0;
    ACCESS_MASK refused = 0;
    if (!parsed->daclPresent || parsed->daclNull) {
        granted = all;
    } else {
        // Done before the loop so that no ACE can take these rights from the owner: a deny ACE
        // affects only bits not yet granted.
        if (!parsed->owner.empty() && token.HasSid(parsed->owner)) granted |= READ_CONTROL | WRITE_DAC;
        for (const auto& ace : parsed->dacl) {
            // Such an ACE is there only to be passed on to children.
            if (ace.flags & INHERIT_ONLY_ACE) continue;
            ACCESS_MASK mask = MapMask(ace.mask, mapping);
            // The first matching ACE decides each bit. Deny 0x2 followed by allow 0x3 ends with
            // 0x1 granted; in the reverse order 0x3 is granted and the deny changes nothing.
            if (ace.type == ACCESS_ALLOWED_ACE_TYPE && token.HasSid(ace.sid, false))
                granted |= mask & ~refused;
            else if (ace.type == ACCESS_DENIED_ACE_TYPE && token.HasSid(ace.sid, true))
                refused |= mask & ~granted;
        }
    }
    if (wanted & ACCESS_SYSTEM_SECURITY) granted |= ACCESS_SYSTEM_SECURITY;
    if ((wanted & ~granted) != 0) {
        *denied = true;
        return 0;
    }
    // Rights named beside MAXIMUM_ALLOWED have already passed the test above, so a missing one
    // refuses the request instead of shrinking the result.
    if (maximum) {
        if (granted == 0) *denied = true;
        return granted;
    }
    return wanted;
}

// The DACL comes from the first source that has one: the explicit descriptor, then the parent's
// inheritable ACEs, then a default list. Owner and group are chosen separately, so an explicit
// descriptor that gives only an owner still inherits its DACL. An explicit descriptor that does
// not parse counts as not given.
SecurityDescriptorBytes InheritSecurity(const SecurityDescriptorBytes& parent, const void* explicitDescriptor,
                                        const Token& token, bool isContainer,
                                        const GENERIC_MAPPING& mapping) {
    Parsed child;
    std::optional<Parsed> given;
    if (explicitDescriptor != nullptr) given = ParseDescriptor(explicitDescriptor, SIZE_MAX);
    child.owner = (given && !given->owner.empty()) ? given->owner : token.DefaultOwner();
    if (given && !given->group.empty()) child.group = given->group;
    if (given && given->daclPresent) {
        child.daclPresent = true;
        child.daclNull = given->daclNull;
        child.dacl = given->dacl;
        // An explicit DACL replaces inheritance altogether; nothing from the parent is merged in.
        // Its generic bits may stay, since CheckAccess maps each ACE mask when it is used.
        child.control = given->control & SE_DACL_PROTECTED;
        return Serialize(child);
    }
    child.daclPresent = true;
    auto from = ParseDescriptor(parent.data(), parent.size());
    // A missing or null parent DACL has no ACEs to pass on, so the child ends up with the default
    // list.
    if (from && from->daclPresent && !from->daclNull) {
        for (const auto& ace : from->dacl) {
            bool ci = (ace.flags & CONTAINER_INHERIT_ACE) != 0;
            bool oi = (ace.flags & OBJECT_INHERIT_ACE) != 0;
            bool np = (ace.flags & NO_PROPAGATE_INHERIT_ACE) != 0;
            AceSpec inherited = ace;
            // The ACE takes effect on the new container itself, so INHERIT_ONLY is dropped, and
            // the inherit flags are kept for the next level. CI | OI | INHERIT_ONLY becomes CI |
            // OI | INHERITED; with NO_PROPAGATE only INHERITED is left and the ACE goes no deeper.
            if (isContainer && ci) {
                inherited.flags =
                    np ? INHERITED_ACE
                       : static_cast<BYTE>((ace.flags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE)) |
                                           INHERITED_ACE);
                inherited.mask = MapMask(ace.mask, mapping);
                child.dacl.push_back(std::move(inherited));
            } else if (isContainer && oi && !np) {
                // An ACE meant for objects only passes through a container without applying to it.
                // Its mask is left unmapped, so that generic bits are resolved with the mapping of
                // the object that finally receives it.
                inherited.flags = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE;
                child.dacl.push_back(std::move(inherited));
            } else if (!isContainer && oi) {
                // A non-container has no children, so no inherit flags are carried over.
                inherited.flags = INHERITED_ACE;
                inherited.mask = MapMask(ace.mask, mapping);
                child.dacl.push_back(std::move(inherited));
            }
        }
    }
    if (child.dacl.empty()) {
        // Nothing to inherit: the creator's default list.
        child.dacl.push_back(AceSpec{ACCESS_ALLOWED_ACE_TYPE, 0,
                                     mapping.GenericAll | STANDARD_RIGHTS_REQUIRED,
                                     Sid::WellKnown(WinLocalSystemSid)});
        // Both default entries have no inherit flags, so something created below this container
        // inherits nothing from them.
        child.dacl.push_back(AceSpec{ACCESS_ALLOWED_ACE_TYPE, 0,
                                     mapping.GenericAll | STANDARD_RIGHTS_REQUIRED, token.DefaultOwner()});
    }
    return Serialize(child);
}

// Builds new bytes from the target with the parts selected by `info` taken from the source. Both
// descriptors must parse, even when `info` selects nothing.
std::optional<SecurityDescriptorBytes> ReplaceSecurity(const SecurityDescriptorBytes& target,
                                                       SECURITY_INFORMATION info, const void* source) {
    auto t = ParseDescriptor(target.data(), target.size());
    auto s = ParseDescriptor(source, SIZE_MAX);
    if (!t || !s) return std::nullopt;
    if (info & OWNER_SECURITY_INFORMATION) {
        // An owner can be replaced but not removed, whereas selecting a group that the source
        // lacks clears the target's group.
        if (s->owner.empty()) return std::nullopt;
        t->owner = s->owner;
    }
    if (info & GROUP_SECURITY_INFORMATION) t->group = s->group;
    if (info & DACL_SECURITY_INFORMATION) {
        // The three fields describe one state and have to move together.
        t->daclPresent = s->daclPresent;
        t->daclNull = s->daclNull;
        t->dacl = s->dacl;
        // The protected bit belongs to the DACL, so it follows the new list whether set or clear;
        // the target's other control bits stay.
        t->control = static_cast<WORD>((t->control & ~SE_DACL_PROTECTED) | (s->control & SE_DACL_PROTECTED));
    }
    if (info & SACL_SECURITY_INFORMATION) {
        t->saclPresent = s->saclPresent;
        t->saclBytes = s->saclBytes;
    }
    return Serialize(*t);
}

// Keeps only the parts selected by `info`. An unparsable descriptor gives an empty result, while a
// valid one filtered down to nothing still gives the 20-byte header.
SecurityDescriptorBytes FilterSecurity(const SecurityDescriptorBytes& descriptor, SECURITY_INFORMATION info) {
    auto p = ParseDescriptor(descriptor.data(), descriptor.size());
    if (!p) return {};
    if (!(info & OWNER_SECURITY_INFORMATION)) p->owner = Sid();
    if (!(info & GROUP_SECURITY_INFORMATION)) p->group = Sid();
    if (!(info & DACL_SECURITY_INFORMATION)) {
        p->daclPresent = false;
        p->daclNull = false;
        p->dacl.clear();
        // Without its list the protected bit would describe something the result does not contain.
        p->control = static_cast<WORD>(p->control & ~SE_DACL_PROTECTED);
    }
    if (!(info & SACL_SECURITY_INFORMATION)) {
        p->saclPresent = false;
        p->saclBytes.clear();
    }
    return Serialize(*p);
}

// An empty `dacl` is written as a present, empty list, which grants nothing beyond the owner's
// rights. It does not turn into a null DACL.
SecurityDescriptorBytes BuildSecurityDescriptor(const Sid& owner, const std::vector<AceSpec>& dacl) {
    Parsed p;
    p.owner = owner;
    p.daclPresent = true;
    p.dacl = dacl;
    return Serialize(p);
}

// An empty result is ambiguous: the list may be empty, null or missing, or the descriptor may not
// parse. Only the first of these sets *hasDacl to true, so callers that care must pass it; others
// may pass null.
std::vector<AceSpec> DaclEntries(const SecurityDescriptorBytes& descriptor, bool* hasDacl) {
    auto p = ParseDescriptor(descriptor.data(), descriptor.size());
    if (hasDacl) *hasDacl = p && p->daclPresent && !p->daclNull;
    return p ? p->dacl : std::vector<AceSpec>{};
}

// An empty Sid stands both for a descriptor without an owner and for one that does not parse.
Sid DescriptorOwner(const SecurityDescriptorBytes& descriptor) {
    auto p = ParseDescriptor(descriptor.data(), descriptor.size());
    return p ? p->owner : Sid();
}

namespace detail {
// Shared with the Win32 functions below.
std::optional<std::vector<AceSpec>> ParseAclBytes(const void* acl) {
    return ParseAcl(static_cast<const BYTE*>(acl), AclLength(acl));
}
std::vector<BYTE> SerializeAclBytes(const std::vector<AceSpec>& aces) {
    return SerializeAcl(aces);
}
}  // namespace detail

}  // namespace platform

using platform::AceSpec;
using platform::Sid;

// ---- Win32 ACL functions ----------------------------------------------------------------------

void MapGenericMask(PDWORD accessMask, const GENERIC_MAPPING* mapping) {
    if (accessMask == nullptr || mapping == nullptr) return;
    *accessMask = platform::MapMask(*accessMask, *mapping);
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    // 0xFFFC is the largest multiple of 4 that fits the ACL's 16-bit size field.
    if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFC ||
        (revision != ACL_REVISION && revision != 4)) {
        // Length picks the error code first, so a null `acl` with a short length reports
        // ERROR_INSUFFICIENT_BUFFER.
        SetLastError(length < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Rounds down, to stay inside the caller's buffer: a length of 30 is recorded as 28. Only the
    // header is written; with a count of 0 the bytes behind it are not read as ACEs.
    ACL header{static_cast<BYTE>(revision), 0, static_cast<WORD>(length & ~3u), 0, 0};
    std::memcpy(acl, &header, sizeof(header));
    return TRUE;
}

BOOL IsValidAcl(PACL acl) {
    return platform::detail::ParseAclBytes(acl).has_value() ? TRUE : FALSE;
}

namespace {

// Appends an ACE in the ACL's free space.
BOOL AddAce(PACL acl, DWORD revision, BYTE type, DWORD flags, ACCESS_MASK mask, PSID sid) {
    // Only inheritance flags may be passed in.
    if (acl == nullptr || (revision != ACL_REVISION && revision != 4) ||
        (flags & ~DWORD{VALID_INHERIT_FLAGS})) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    auto* bytes = reinterpret_cast<BYTE*>(acl);
    ACL header;
    std::memcpy(&header, bytes, sizeof(header));
    // Find the end of the used part.
    size_t used = sizeof(ACL);
    // The header has no field for the end of the used part, so it is found by stepping over each
    // ACE by its own size.
    for (WORD i = 0; i < header.AceCount; ++i) {
        WORD size;
        std::memcpy(&size, bytes + used + 2, 2);
        if (size < 8 || used + size > header.AclSize) {
            SetLastError(ERROR_INVALID_ACL);
            return FALSE;
        }
        used += size;
    }
    size_t sidLength = GetLengthSid(sid);
    // The same rounding as AceBytes, so that the result satisfies ParseAcl.
    size_t aceSize = (8 + sidLength + 3) & ~size_t{3};
    // A 28-byte ACL has room for one 20-byte ACE behind its 8-byte header; a second such call
    // fails here.
    if (used + aceSize > header.AclSize) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    // New ACEs go to the end, so the order of calls is the order of evaluation. For a deny to win
    // over an allow in CheckAccess, it has to be added first.
    BYTE* ace = bytes + used;
    std::memset(ace, 0, aceSize);
    ace[0] = type;
    ace[1] = static_cast<BYTE>(flags);
    auto size16 = static_cast<WORD>(aceSize);
    std::memcpy(ace + 2, &size16, 2);
    std::memcpy(ace + 4, &mask, 4);
    std::memcpy(ace + 8, sid, sidLength);
    // The count goes up only after the ACE is complete, and the failures above return before
    // anything is written, so they leave the ACL as it was.
    header.AceCount++;
    std::memcpy(bytes, &header, sizeof(header));
    return TRUE;
}

}  // namespace

// With flags of 0 the ACE applies to the object itself and is not inherited by children; the Ex
// variants take the flags from the caller.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, 0, mask, sid);
}
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// Hands out a pointer into the ACL, not a copy: it lasts only as long as the ACL's memory, and
// writing through it changes the ACL. The index counts from 0, so an empty ACL fails for any
// index.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (acl == nullptr || ace == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* bytes = reinterpret_cast<BYTE*>(acl);
    ACL header;
    std::memcpy(&header, bytes, sizeof(header));
    if (index >= header.AceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t pos = sizeof(ACL);
    for (DWORD i = 0; i < index; ++i) {
        WORD size;
        std::memcpy(&size, bytes + pos + 2, 2);
        if (size < 8 || pos + size > header.AclSize) {
            SetLastError(ERROR_INVALID_ACL);
            return FALSE;
        }
        pos += size;
    }
    *ace = bytes + pos;
    return TRUE;
}

namespace {

// Has two kinds of failure that SetEntriesInAclW reports differently: nullopt for a trustee form
// that is not supported or not valid, and an empty Sid for a name that maps to nothing.
std::optional<Sid> TrusteeSid(const TRUSTEE_W& t) {
    if (t.pMultipleTrustee != nullptr || t.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE)
        return std::nullopt;
    if (t.TrusteeForm == TRUSTEE_IS_SID) {
        // In this form the ptstrName field holds a pointer to a SID, not text.
        Sid s = Sid::FromPsid(t.ptstrName);
        if (s.empty()) return std::nullopt;
        return s;
    }
    if (t.TrusteeForm != TRUSTEE_IS_NAME || t.ptstrName == nullptr) return std::nullopt;
    std::wstring name = t.ptstrName;
    using platform::detail::EqualsNoCase;
    if (EqualsNoCase(name, L"Everyone")) return Sid::WellKnown(WinWorldSid);
    if (EqualsNoCase(name, L"SYSTEM") || EqualsNoCase(name, L"NT AUTHORITY\\SYSTEM"))
        return Sid::WellKnown(WinLocalSystemSid);
    if (EqualsNoCase(name, L"BUILTIN\\Administrators") || EqualsNoCase(name, L"Administrators"))
        return Sid::WellKnown(WinBuiltinAdministratorsSid);
    if (EqualsNoCase(name, L"BUILTIN\\Users") || EqualsNoCase(name, L"Users"))
        return Sid::WellKnown(WinBuiltinUsersSid);
    const std::wstring service = L"NT SERVICE\\";
    // The strict comparison leaves out the bare prefix, which names no service.
    if (name.size() > service.size() && EqualsNoCase(name.substr(0, service.size()), service))
        return platform::ServiceSid(name.substr(service.size()));
    // Tried last, so a SID in string form is also accepted where a name is expected.
    if (auto s = Sid::FromString(name)) return s;
    return Sid();  // well formed but unknown
}

}  // namespace

// Sorts the old ACEs into three lists, applies the entries to them in order, and joins the lists
// into a new ACL. The old ACL is only read, and *newAcl is set only on success. Errors are
// returned as the result, not through SetLastError.
DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
    if (newAcl == nullptr || (count > 0 && entries == nullptr)) return ERROR_INVALID_PARAMETER;
    if (auto err = platform::InjectedFault("SetEntriesInAclW")) return static_cast<DWORD>(*err);
    std::vector<AceSpec> denies, allows, inherited;
    if (oldAcl != nullptr) {
        auto old = platform::detail::ParseAclBytes(oldAcl);
        if (!old) return ERROR_INVALID_ACL;
        for (auto& a : *old) {
            // Inherited ACEs are set apart so that the entries, which describe explicit access,
            // neither change nor remove them.
            if (a.flags & INHERITED_ACE)
                inherited.push_back(a);
            else
                (a.type == ACCESS_DENIED_ACE_TYPE ? denies : allows).push_back(a);
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W& e = entries[i];
        auto sid = TrusteeSid(e.Trustee);
        if (!sid) return ERROR_INVALID_PARAMETER;
        if (sid->empty()) return ERROR_NONE_MAPPED;
        BYTE flags = 0;
        if (e.grfInheritance & SUB_OBJECTS_ONLY_INHERIT) flags |= OBJECT_INHERIT_ACE;
        if (e.grfInheritance & SUB_CONTAINERS_ONLY_INHERIT) flags |= CONTAINER_INHERIT_ACE;
        if (e.grfInheritance & INHERIT_NO_PROPAGATE) flags |= NO_PROPAGATE_INHERIT_ACE;
        if (e.grfInheritance & INHERIT_ONLY) flags |= INHERIT_ONLY_ACE;
        // Removes by SID alone, whatever the inherit flags, whereas merge also requires equal
        // flags.
        auto drop = [&](std::vector<AceSpec>& list) {
            std::erase_if(list, [&](const AceSpec& a) { return a.sid == *sid; });
        };
        // Granting 0x2 where the same SID and flags already have 0x1 gives one ACE with 0x3. With
        // other flags a separate ACE is added, because widening the existing mask would also
        // change what children receive.
        auto merge = [&](std::vector<AceSpec>& list, BYTE type) {
            for (auto& a : list)
                if (a.sid == *sid && a.flags == flags) {
                    a.mask |= e.grfAccessPermissions;
                    return;
                }
            list.push_back(AceSpec{type, flags, e.grfAccessPermissions, *sid});
        };
        switch (e.grfAccessMode) {
            case NOT_USED_ACCESS:
                break;
            // Replaces everything explicit for this SID, earlier denies included, with a single
            // allow ACE.
            case SET_ACCESS:
                drop(denies);
                drop(allows);
                allows.push_back(AceSpec{ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, *sid});
                break;
            case GRANT_ACCESS:
                merge(allows, ACCESS_ALLOWED_ACE_TYPE);
                break;
            case DENY_ACCESS:
                merge(denies, ACCESS_DENIED_ACE_TYPE);
                break;
            // The entry's mask plays no part: all explicit allows of this SID go, and its denies
            // stay.
            case REVOKE_ACCESS:
                drop(allows);
                break;
            default:
                return ERROR_INVALID_PARAMETER;
        }
    }
    // The first match decides in CheckAccess, so explicit denies go before explicit allows, and
    // both before inherited ACEs, which keep their order among themselves.
    std::vector<AceSpec> all = denies;
    all.insert(all.end(), allows.begin(), allows.end());
    all.insert(all.end(), inherited.begin(), inherited.end());
    std::vector<BYTE> bytes = platform::detail::SerializeAclBytes(all);
    // Tests the real byte count, because the header's 16-bit size field could not hold a larger
    // one.
    if (bytes.size() > 0xFFFC) return ERROR_INVALID_PARAMETER;
    // The caller owns this block and releases it with LocalFree.
    void* out = LocalAlloc(LMEM_FIXED, bytes.size());
    if (out == nullptr) return GetLastError();
    std::memcpy(out, bytes.data(), bytes.size());
    *newAcl = static_cast<PACL>(out);
    return ERROR_SUCCESS;
}

// ---- Win32 descriptor functions ---------------------------------------------------------------

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (auto err = platform::InjectedFault("InitializeSecurityDescriptor")) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    if (descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    // Zeroed, the descriptor is in absolute form with no owner and no DACL. CheckAccess treats a
    // missing DACL as full access, so a restriction takes effect only once a DACL has been set.
    SECURITY_DESCRIPTOR sd{};
    sd.Revision = SECURITY_DESCRIPTOR_REVISION;
    std::memcpy(descriptor, &sd, sizeof(sd));
    return TRUE;
}

// Accepts both layouts. The API passes no length, hence SIZE_MAX.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    return platform::ParseDescriptor(descriptor, SIZE_MAX).has_value() ? TRUE : FALSE;
}

namespace {

// Fills `sd` with a copy for the caller to edit and write back. Self-relative descriptors are
// refused because the setters store pointers, while that form holds 32-bit offsets. On failure the
// last error is already set.
bool WritableAbsolute(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR& sd) {
    if (descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memcpy(&sd, descriptor, sizeof(sd));
    if (sd.Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return false;
    }
    if (sd.Control & SE_SELF_RELATIVE) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    return true;
}

}  // namespace

// Stores the pointer, not a copy, so the ACL must stay alive as long as the descriptor is used. A
// null `dacl` with `present` set makes a null DACL, which grants everyone everything.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted) {
    if (auto err = platform::InjectedFault("SetSecurityDescriptorDacl")) {
        SetLastError(static_cast<DWORD>(*err));
        return FALSE;
    }
    SECURITY_DESCRIPTOR sd;
    if (!WritableAbsolute(descriptor, sd)) return FALSE;
    // Both bits are cleared first, so a defaulted mark from an earlier call does not stick to the
    // new list.
    sd.Control = static_cast<WORD>(sd.Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (present) {
        sd.Control |= SE_DACL_PRESENT;
        if (defaulted) sd.Control |= SE_DACL_DEFAULTED;
        sd.Dacl = dacl;
    } else {
        sd.Dacl = nullptr;
    }
    std::memcpy(descriptor, &sd, sizeof(sd));
    return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted) {
    SECURITY_DESCRIPTOR sd;
    if (!WritableAbsolute(descriptor, sd)) return FALSE;
    // Kept by pointer as well, so the SID must outlive the descriptor; null leaves the descriptor
    // without an owner.
    sd.Owner = owner;
    sd.Control = static_cast<WORD>(sd.Control & ~SE_OWNER_DEFAULTED);
    if (defaulted) sd.Control |= SE_OWNER_DEFAULTED;
    std::memcpy(descriptor, &sd, sizeof(sd));
    return TRUE;
}

namespace {

// The control word of a descriptor and one of its parts: at byte offset `relativeField` in the
// self-relative form (an offset from the start, 0 for absent), or the absolute form's `member`.
template <class T>
T* DescriptorPart(BYTE* b, WORD& control, size_t relativeField, T* SECURITY_DESCRIPTOR::*member) {
    // The control word is at byte 2 in both forms, so it can be read before choosing between them.
    std::memcpy(&control, b + 2, 2);
    if (control & SE_SELF_RELATIVE) {
        DWORD off;
        std::memcpy(&off, b + relativeField, 4);
        return off != 0 ? reinterpret_cast<T*>(b + off) : nullptr;
    }
    SECURITY_DESCRIPTOR sd;
    std::memcpy(&sd, b, sizeof(sd));
    return sd.*member;
}

}  // namespace

// The pointer handed back belongs to the descriptor and must not be freed separately. *dacl is
// null both for a missing and for a null DACL; only *present tells them apart, and the two must
// not be confused when the list is edited.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, PBOOL present, PACL* dacl, PBOOL defaulted) {
    if (descriptor == nullptr || present == nullptr || dacl == nullptr || defaulted == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WORD control;
    PACL part = DescriptorPart(static_cast<BYTE*>(descriptor), control, 16, &SECURITY_DESCRIPTOR::Dacl);
    *present = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *defaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    *dacl = *present ? part : nullptr;
    return TRUE;
}

// A descriptor without an owner is not an error: the call returns TRUE with *owner set to null.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, PBOOL defaulted) {
    if (descriptor == nullptr || owner == nullptr || defaulted == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WORD control;
    *owner = DescriptorPart(static_cast<BYTE*>(descriptor), control, 4, &SECURITY_DESCRIPTOR::Owner);
    *defaulted = (control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

// Gives the size in self-relative form, even for an absolute descriptor, so it is the space needed
// for the output of MakeSelfRelative. An invalid descriptor gives 0.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR descriptor) {
    auto bytes = platform::MakeSelfRelative(descriptor, SIZE_MAX);
    return bytes ? static_cast<DWORD>(bytes->size()) : 0;
}
