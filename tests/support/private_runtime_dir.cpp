// Linked into every test program: the process gets a runtime directory of its own
// (XDG_RUNTIME_DIR, inherited by the programs it starts), made before main and removed
// at its end. A test program it starts itself (a child killed on purpose, say) keeps the
// parent's, so nothing is left behind by a child that never reaches its end. Without one, Qt warns on every start where the machine has none, into
// output that tests read; with the machine's, tests would share sockets and files with
// the desktop session and with each other.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

class PrivateRuntimeDir
{
public:
    PrivateRuntimeDir()
    {
        const char *tmp = std::getenv("TMPDIR");
        const std::string prefix = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavix-runtime-";
        const char *inherited = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        if (inherited && std::string_view(inherited).starts_with(prefix)
            && std::filesystem::is_directory(inherited, ignored))
            return;
        const std::string pattern = prefix + "XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // mkdtemp makes the directory with mode 0700, as the runtime directory must have.
        if (::mkdtemp(name.data()) == nullptr)
            return;
        m_path = name.data();
        ::setenv("XDG_RUNTIME_DIR", m_path.c_str(), 1);
    }

    ~PrivateRuntimeDir()
    {
        if (m_path.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    PrivateRuntimeDir(const PrivateRuntimeDir &) = delete;
    PrivateRuntimeDir &operator=(const PrivateRuntimeDir &) = delete;

private:
    std::string m_path;
};

const PrivateRuntimeDir runtimeDir;

} // namespace
