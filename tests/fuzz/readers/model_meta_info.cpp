// Reader of a model's meta information (K3DModelBuffer's GetMetaInfo and
// SetMetaInfo) and of model file paths (the format table's extension
// rule): any bytes read as a document into the model's meta information,
// the record read, written back and read again must agree; the same bytes
// as a path give an extension inside the path's file name.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_model_format_table.h"

#include <cmath>
#include <cwchar>
#include <string>

using CodecTest::MemoryInput;
using KovaraGL::K3DModelBuffer;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;

namespace {

// NaN compares unequal even to itself, so a plain == would report a scale read as NaN as lost
// although it came back as NaN. Two NaNs count as the same whatever their bits, and 0 equals -0.
bool SameScale(float a, float b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

class ModelMetaInfoReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "model_meta_info"; }
    uint32_t SeedNumber() const override { return 0x212D; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "import and edit log",
            FromText("<meta_info><import scale_x=\"0.01\" scale_y=\"2\" scale_z=\"-3.5\" src_file=\"C:\\a\\b.fbx\"/>"
                     "<edit_log><merge n=\"2\"/><reduce rate=\"0.5\"/></edit_log><other/></meta_info>")));
        // 1e999 is past the range of float and double and -1e-45 lies at the bottom of the float
        // range, so a scale may come out infinite, NaN or nearly zero. The edit log element also
        // occurs twice.
        seeds.push_back(Fuzz::MakeSeed(
            "extreme scales", FromText("<meta_info><import scale_x=\"1e999\" scale_y=\"nan\" scale_z=\"-1e-45\"/>"
                                       "<edit_log/><edit_log/></meta_info>")));
        seeds.push_back(Fuzz::MakeSeed("another name", FromText("<notes x=\"1\"><import scale_x=\"2\"/></notes>")));
        // Both kinds of separator and dots in the folder names: the extension has to be found
        // after the last dot of the file name, not after the first dot of the path.
        seeds.push_back(Fuzz::MakeSeed("path", FromText("dir.v1\\sub.d/model.Mdfx")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        // The result is not looked at: whatever the document holds after a failed read is handed
        // to the model like a good one.
        document.ReadDocument(stream, &errors);
        K3DModelBuffer model;
        model.GetMetaInformation().CopyFrom(document);
        K3DModelBuffer::MetaInfo info;
        const bool bFound = model.GetMetaInfo(info) == 0;
        check.Expect(bFound || info.dwFlags == 0, "flags set without meta information");
        // Both flags are set by hand so that SetMetaInfo is asked to write both parts from a
        // record that was not filled. With no edit log in that record only the import part may
        // come back.
        if (!bFound)
            info.dwFlags = K3DModelBuffer::MetaInfo::flagImport | K3DModelBuffer::MetaInfo::flagEditLog;
        // The text and the child count are taken before SetMetaInfo changes the model, so the
        // comparisons below do not depend on the pointers in info outliving that call.
        const std::wstring source = info.pwszSourceFile != nullptr ? info.pwszSourceFile : L"";
        // Kept beside the text because a missing source file and an empty one both give an empty
        // string, and the check below tells them apart.
        const bool bSource = info.pwszSourceFile != nullptr;
        const uint32_t nLogChildren = info.pEditLog != nullptr ? info.pEditLog->GetChildCount() : 0;
        model.SetMetaInfo(info);
        K3DModelBuffer::MetaInfo again;
        check.Expect(model.GetMetaInfo(again) == 0, "no meta information after writing it");
        // Without meta information no edit log was given: only the import
        // part is there.
        check.Expect(again.dwFlags == (bFound ? info.dwFlags : (uint32_t)K3DModelBuffer::MetaInfo::flagImport),
                     "the written parts do not read back");
        check.Expect(SameScale(again.fpScaleX, info.fpScaleX) && SameScale(again.fpScaleY, info.fpScaleY) &&
                         SameScale(again.fpScaleZ, info.fpScaleZ),
                     "the scales do not read back");
        check.Expect((again.pwszSourceFile != nullptr) == bSource && (!bSource || source == again.pwszSourceFile),
                     "the source file does not read back");
        // A log without children may read back as an empty log or as none at all; a missing log is
        // wrong only when there were children to keep.
        check.Expect(again.pEditLog == nullptr ? nLogChildren == 0 : again.pEditLog->GetChildCount() == nLogChildren,
                     "the edit log does not read back");

        // The bytes as a path.
        std::wstring path;
        // Each byte becomes one character from 0 to 255. A zero byte ends the path for whoever
        // takes c_str(), while path.size() still counts what follows it.
        for (uint8_t b : input)
            path += (wchar_t)b;
        const wchar_t *pwszExtension = KovaraGL::k3dModelPathExtension(path.c_str());
        const size_t nAt = (size_t)(pwszExtension - path.c_str());
        // An empty extension is accepted anywhere. Otherwise the character before it must be a
        // dot: in the path seed "Mdfx" starts at 19 and path[18] is the dot. The nAt > 0 test
        // keeps nAt - 1 from wrapping.
        const bool bInside = pwszExtension[0] == 0 || (nAt > 0 && nAt <= path.size() && path[nAt - 1] == L'.');
        check.Expect(bInside, "the extension does not follow a dot of the path");
        check.Expect(std::wcschr(pwszExtension, L'/') == nullptr && std::wcschr(pwszExtension, L'\\') == nullptr &&
                         std::wcschr(pwszExtension, L'.') == nullptr,
                     "the extension is not the last part of the file name");
        (void)KovaraGL::k3dFindModelFormatByExtension(pwszExtension);
    }
};

Fuzz::Registration<ModelMetaInfoReader> s_modelMetaInfo;

} // namespace
