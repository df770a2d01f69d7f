// Support of the application shell tests: files in the process's own
// temporary folder and a fixed Crypt32 multiplier.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace AppsTest {

typedef std::vector<uint8_t> Bytes;

// A path in the process's private temporary folder.
std::wstring TempPath(const std::wstring &name);
Bytes ReadBytes(const std::wstring &path);
void WriteBytes(const std::wstring &path, const Bytes &bytes);
void RemoveFile(const std::wstring &path);
// Deletes the folder with everything in it.
void RemoveTree(const std::wstring &path);
// The UTF-8 form of a text.
std::string Utf8(const std::wstring &text);
// A whole HTTP answer (status 200, its length) with the body, for the
// loopback server's raw paths.
std::string HttpAnswer(const std::string &body);

// While it lives, every new Crypt32 multiplier is the given one.
class FixedMultiplier
{
public:
    explicit FixedMultiplier(uint32_t nValue);
    ~FixedMultiplier();
    FixedMultiplier(const FixedMultiplier &) = delete;
    FixedMultiplier &operator=(const FixedMultiplier &) = delete;

private:
    typedef bool (*Hook)(uint32_t *);
    Hook m_pfnOld;
};

} // namespace AppsTest
