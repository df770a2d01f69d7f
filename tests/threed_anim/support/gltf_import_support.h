// What the glTF importer's test files share: an importer that collects its
// messages, an import of bytes into a fresh model, and the pieces of the
// small documents the tests write.
#pragma once

#include "tests/threed_anim/support/gltf_builder.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_gltf_importer.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace gltf_test {

class CollectingImporter : public KovaraGL::K3DModelGLTFImporter
{
public:
    void ReportError(const wchar_t *pwszMessage) override { errors.push_back(pwszMessage); }
    void ReportWarning(const wchar_t *pwszMessage) override { warnings.push_back(pwszMessage); }
    int CountErrors(const std::wstring &text) const { return Count(errors, text); }
    int CountWarnings(const std::wstring &text) const { return Count(warnings, text); }

    std::vector<std::wstring> errors;
    std::vector<std::wstring> warnings;

private:
    static int Count(const std::vector<std::wstring> &list, const std::wstring &text)
    {
        int n = 0;
        for (const std::wstring &s : list)
            n += s == text ? 1 : 0;
        return n;
    }
};

// Parses and builds into its own model.
struct Import
{
    explicit Import(const Bytes &bytes)
    {
        result = importer.LoadFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (result == 0)
            result = importer.BuildModel(model);
    }
    CollectingImporter importer;
    KovaraGL::K3DModelBuffer model;
    int result = -1;
};

inline std::string Fmt(const char *pszFormat, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(buffer, sizeof(buffer), pszFormat, args);
    va_end(args);
    return buffer;
}

// A triangle (three positions, indices 0 1 2) as a primitive's JSON with
// the material; extra attributes are added as ",\"NAME\":index" text.
inline std::string TrianglePrimitive(GlbBuilder &b, int material, const std::string &extraAttributes = "",
                                     const std::vector<float> &positions = {0, 0, 0, 1, 0, 0, 0, 1, 0})
{
    const int pos = b.Floats(positions, "VEC3");
    const int idx = b.UShorts({0, 1, 2});
    std::string s = Fmt("{\"attributes\":{\"POSITION\":%d%s},\"indices\":%d", pos, extraAttributes.c_str(), idx);
    if (material >= 0)
        s += Fmt(",\"material\":%d", material);
    return s + "}";
}

} // namespace gltf_test
