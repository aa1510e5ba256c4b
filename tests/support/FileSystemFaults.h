#pragma once

// Real file-system faults for tests: a full volume and permission refusals.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace FileSystemFaults {

// Mounts a tmpfs of `bytes` at `folder`, in a mount namespace of this thread's
// own so that nothing outside the test sees it. False (with `why`) where mounting
// is not permitted; the caller then skips.
inline bool mountSmallVolume(const QString& folder, qint64 bytes, QString* why)
{
    const QByteArray target = QFile::encodeName(folder);
    const QByteArray options = "size=" + QByteArray::number(bytes);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", target.constData(), "tmpfs", 0, options.constData()) != 0) {
        *why = QStringLiteral("cannot mount a small volume here: ") +
               QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

inline void unmount(const QString& folder)
{
    ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
}

// Fills the volume holding `path` with one file until the volume refuses more.
inline void fill(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return;
    const QByteArray chunk(4096, 'x');
    while (f.write(chunk) == chunk.size()) {
    }
}

// Root passes every permission check; while this lives, the calling thread sees
// permissions as an ordinary owner does (it gives up overriding them).
class OwnerPermissionsOnly {
public:
    OwnerPermissionsOnly()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, m_saved, sizeof reduced);
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~OwnerPermissionsOnly()
    {
        if (m_active)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    OwnerPermissionsOnly(const OwnerPermissionsOnly&) = delete;
    OwnerPermissionsOnly& operator=(const OwnerPermissionsOnly&) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

} // namespace FileSystemFaults
