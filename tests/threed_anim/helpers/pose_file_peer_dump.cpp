// Helper of pose_file_peer_test.sh.  In DIR it writes, for the seeded poses
// 1..COUNT, the engine's pose file (eng_N.pose), its XML document
// (eng_N.xml) and the pose's dump (eng_N.json), and one pose library of
// five of them (eng_lib.lib, eng_lib.json); then it reads every file the
// peer listed in DIR/peer_files.txt (a pose file, or a library file when
// its name ends in .lib) and writes its dump beside it (NAME.json).
//
//   pose_file_peer_dump DIR COUNT
//
// Exit code 0 when every file was written and read, else 1.
#include "tests/threed_anim/support/pose_builder.h"
#include "tests/threed_anim/support/pose_dump.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

std::wstring Wide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

bool WriteText(const std::string &path, const std::string &text)
{
    std::FILE *pFile = std::fopen(path.c_str(), "wb");
    if (pFile == nullptr)
        return false;
    const bool bWritten = std::fwrite(text.data(), 1, text.size(), pFile) == text.size();
    return std::fclose(pFile) == 0 && bWritten;
}

std::string DumpLibrary(K3DModelPoseLibrary &library)
{
    std::string out = "[";
    for (uint32_t i = 0; i < library.GetPoseCount(); ++i)
        out += (i != 0 ? ",{\"name\":" : "{\"name\":") + pose_test::Quote(library.GetPoseNameAt((int)i)) +
               ",\"pose\":" + pose_test::DumpPose(*library.GetPoseAt((int)i)) + "}";
    return out + "]";
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 1;
    std::string dir;
    for (const wchar_t *p = argv[1]; *p != 0; ++p)
        dir += static_cast<char>(*p);
    const int nCount = std::wcstol(argv[2], nullptr, 10);
    bool bOk = true;
    K3DModelPoseLibrary library;
    for (int i = 1; i <= nCount; ++i)
    {
        K3DModelPose pose;
        pose_test::FillSeededPose(pose, static_cast<uint32_t>(i));
        const std::string stem = dir + "/eng_" + std::to_string(i);
        bOk = pose.SaveFile(Wide(stem + ".pose").c_str()) == 0 && bOk;
        bOk = pose.SaveXML(Wide(stem + ".xml").c_str()) == 0 && bOk;
        bOk = WriteText(stem + ".json", pose_test::DumpPose(pose)) && bOk;
        if (i <= 5)
            library.SetPose((L"pose" + std::to_wstring(i)).c_str(), new K3DModelPose(pose));
    }
    bOk = library.SaveFile(Wide(dir + "/eng_lib.lib").c_str()) == 0 && bOk;
    bOk = WriteText(dir + "/eng_lib.json", DumpLibrary(library)) && bOk;

    std::FILE *pList = std::fopen((dir + "/peer_files.txt").c_str(), "rb");
    if (pList == nullptr)
        return 1;
    char line[512];
    while (std::fgets(line, sizeof(line), pList) != nullptr)
    {
        std::string name = line;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        if (name.empty())
            continue;
        const std::string path = dir + "/" + name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lib") == 0)
        {
            K3DModelPoseLibrary read;
            bOk = read.LoadFile(Wide(path).c_str()) == 0 && bOk;
            bOk = WriteText(path + ".json", DumpLibrary(read)) && bOk;
        }
        else
        {
            K3DModelPose read;
            bOk = read.LoadFile(Wide(path).c_str()) == 0 && bOk;
            bOk = WriteText(path + ".json", pose_test::DumpPose(read)) && bOk;
        }
    }
    std::fclose(pList);
    return bOk ? 0 : 1;
}
