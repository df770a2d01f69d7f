// The composer's resource procedures: the shared option handling and
// reference list, the composer's runs and retries of them, the atlas, the
// repeater, the normal map, the 3D texture, the noise image and the
// composition baker (through a recording baker), the size rule and the
// run-once guard.
#include <gtest/gtest.h>

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/items/k3d_resource_atlas_texture_proc.h"
#include "threed/items/k3d_resource_composition_baker_proc.h"
#include "threed/items/k3d_resource_image_procs.h"
#include "threed/items/k3d_resource_perlin_proc.h"
#include "threed/model/k3d_texture_conversion.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/nsl_win32.h"

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

// Gives each test pixel a colour that can be recomputed from its position, so a copy is checked
// without keeping the source. Red comes from x, green from y and the frame, blue from the seed and
// x ^ y; alpha is 0xFF. Pattern(5, 7, 0, 4) has red 5 * 7 + 4 = 0x27, green 7 * 13 = 0x5B and blue
// 4 * 31 + 2 = 0x7E, so 0xFF275B7E. As 7 and 13 are odd, no two pixels of one frame are equal up
// to 256 x 256.
uint32_t Pattern(int x, int y, int nFrame, uint32_t nSeed)
{
    return 0xFF000000u | (((uint32_t)x * 7u + nSeed) & 0xFF) << 16 | (((uint32_t)y * 13u + nFrame * 50u) & 0xFF) << 8 |
           ((nSeed * 31u + (uint32_t)(x ^ y)) & 0xFF);
}

// Fills every frame with Pattern of its own frame number, so that frames of one image differ in
// green by 50 a frame. The image is created with new and returned as a raw pointer; the tests pass
// it on to AddImage.
KGLImage *MakeImage(int w, int h, uint32_t nSeed = 1, uint32_t nFormat = formatARGB, uint32_t nDepth = 32,
                    uint32_t nFrames = 1)
{
    KGLImage *pImage = new KGLImage;
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a pointer cannot do.
    EXPECT_EQ(0, pImage->CreateImage(w, h, nFormat, nDepth, 0, nFrames, 0));
    for (uint32_t f = 0; f < nFrames; ++f)
    {
        pImage->SelectFrame((int32_t)f, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pImage->SetPixelColor((uint32_t)x, (uint32_t)y, Pattern(x, y, (int)f, nSeed));
    }
    // The current frame is part of the image's state and decides what GetPixelColor and
    // GetImageBuffer see. Going back to frame 0 lets the tests read a new image without selecting
    // a frame first.
    pImage->SelectFrame(0, 0);
    return pImage;
}

// Reads through the image object, so for a source that a procedure has redirected the coordinates
// are still the source's own. The status is not looked at; the 0 set beforehand is what remains if
// nothing is written, and it differs from every Pattern value because their alpha is 0xFF.
uint32_t PixelOf(KGLImageObject *pImage, int x, int y)
{
    uint32_t argb = 0;
    pImage->GetPixelColor(&argb, (uint32_t)x, (uint32_t)y);
    return argb;
}

// The pixel of a buffer's root at the buffer's position plus (x, y).
uint32_t RootPixel(KGLImageBuffer *pBuffer, int x, int y)
{
    // No offset is added here: x and y count from the root's first pixel, and the callers add the
    // buffer's rectInParent themselves. That sum is right where the buffer's parent is the root,
    // since rectInParent is relative to the parent.
    KGLImageBuffer *pRoot = kglGetRootImageBuffer(pBuffer);
    // Rows are stepped in bytes by pitchLine, with a signed product so that neither a negative
    // pitch nor a large offset is cut to 32 bits. The read then takes four bytes a pixel, so the
    // root must be a 32-bit image.
    const uint8_t *pRow = pRoot->ptrBuffer + (ptrdiff_t)y * pRoot->pitchLine;
    return reinterpret_cast<const uint32_t *>(pRow)[x];
}

// The baker tests' stand-in: each call recorded, answering the set code.
struct BakeCall
{
    uint32_t nFlags;
    // Copied from the request, with a null name kept as an empty string, since a wstring cannot be
    // built from a null pointer.
    std::wstring strName;
    K3DMatrix matTransform;
    K3DVector vOffset;
    // Compared by address with the composer's own record, which tells whose composition was baked
    // and not merely one with the same name.
    SC::CompositionInfo *pInfo;
};
// Shared by the recording baker and the tests. SetUp empties it, and tests that look at index 0
// after several runs clear it again before the run they examine.
std::vector<BakeCall> g_bakes;
// Zero means success. Any test that wants a failed bake sets another value before calling Run;
// SetUp puts it back to 0 so that no answer leaks into the next test.
int g_nBakeAnswer = 0;
// The last composition handed to the baker; its deletion clears it.
KSystem::KReference g_lastComposition;

// Installed by SetUp in place of the real baker. It builds no geometry, so the procedure's own
// work can be tested alone: which flags, placement and composition it passes, and how it turns the
// answer into a status.
int RecordingBaker(K3DModelBuffer *pModel, SC::Composition *pComposition, SC::SpaceSerializer *pRoot,
                   const K3DModelBakeParam &request)
{
    EXPECT_NE(nullptr, pModel);
    // The composition itself is expected as the root to bake, not one of the spaces below it. The
    // cast is needed to compare the two pointers as the same base type.
    EXPECT_EQ(static_cast<SC::SpaceSerializer *>(pComposition), pRoot);
    // Only a reference is kept, so the recorder does not own the composition, and a test can see
    // from the reference turning null that the procedure has deleted its instance. The inner cast
    // fixes the base path to ParameterProperty through CommonSerializer.
    g_lastComposition.SetReference(
        static_cast<SC::ParameterProperty *>(static_cast<SC::CommonSerializer *>(pComposition)));
    g_bakes.push_back(BakeCall{request.m_nFlags, request.m_pszName != nullptr ? request.m_pszName : L"",
                               request.m_matTransform, request.m_vOffset,
                               pComposition != nullptr ? pComposition->GetInfo() : nullptr});
    return g_nBakeAnswer;
}

class ResourceProcedures : public testing::Test
{
protected:
    // Googletest makes a new fixture object for each test, so the composer and its assets start
    // empty. The baker is a static setting that outlives the fixture, which is why the earlier one
    // is kept in m_pfnOldBaker for TearDown.
    void SetUp() override
    {
        m_composer.reset(new SC(&m_manager));
        g_bakes.clear();
        g_nBakeAnswer = 0;
        m_pfnOldBaker = K3DResourceCompositionBakerProc::SetBaker(&RecordingBaker);
    }
    void TearDown() override
    {
        // Googletest calls TearDown even when an ASSERT ended the test early, so a lowered limit
        // or a changed baker cannot reach the next test. Passing 0 brings back the built-in
        // limits; 16384 x 16384 is allowed again afterwards.
        k3dSetProcedureImageLimits(0, 0);
        K3DResourceCompositionBakerProc::SetBaker(m_pfnOldBaker);
    }

    SC::ResourceAssets &Assets() { return m_composer->GetAssets(); }
    // Hands the image to the composer under the given id and returns the same pointer, so that a
    // test can follow what a procedure later does to that very object: its buffer, its parent and
    // its format.
    KGLImage *AddImage(const wchar_t *pwszId, KGLImage *pImage)
    {
        EXPECT_EQ(0, m_composer->AddAsset(pwszId, pImage, L"image", L"", L"", nullptr));
        return pImage;
    }
    // Asset elements read into the document's tree, its procedures run.
    void ReadAssets(const std::wstring &strAssets)
    {
        KSystem::KXMLDocument document;
        // One root element is put around the text, so that a test may pass several asset elements
        // side by side and still have a well-formed document.
        const std::wstring strText = L"<assets>" + strAssets + L"</assets>";
        // A failing ASSERT leaves only this helper, not the test that called it; the test goes on
        // and has to check its own records.
        ASSERT_EQ(0, document.ParseText(strText.c_str(), &document));
        KSystem::KXMLDocument *pAssets = document.GetChild(L"assets");
        ASSERT_NE(nullptr, pAssets);
        m_composer->ReadAssetsXML(&Assets(), pAssets, L"");
    }
    // A procedure made by its word, attached and given its options.
    template <class T> std::unique_ptr<T> Make(const wchar_t *pwszWord, const std::wstring &strOptions = L"")
    {
        SC::ResourceProcedure *pProcedure = m_manager.CreateResourceProcedure(pwszWord);
        EXPECT_NE(nullptr, pProcedure);
        // The cast goes by the runtime class, so a word that is registered for another class gives
        // null here and not a wrongly typed pointer.
        T *pTyped = pProcedure != nullptr ? static_cast<T *>(pProcedure->DynamicCast(&T::m_RuntimeClass)) : nullptr;
        if (pTyped == nullptr)
            return nullptr;
        pTyped->AttachComposer(m_composer.get());
        // Without options ReadXML is not called at all, so the procedure keeps the values its
        // constructor gave it. The tests of defaults rely on this.
        if (!strOptions.empty())
        {
            KSystem::KXMLDocument document;
            const std::wstring strText = L"<options>" + strOptions + L"</options>";
            EXPECT_EQ(0, document.ParseText(strText.c_str(), &document));
            pTyped->ReadXML(document.GetChild(L"options"));
        }
        return std::unique_ptr<T>(pTyped);
    }
    // Execute's status and object (owned by the answer).
    template <class T> int Run(T &procedure, std::unique_ptr<NSLObject> &result)
    {
        NSLObject *pObject = nullptr;
        // The statuses seen in these tests are 0 for success, 1 for a failure that gives no
        // object, and 5 from the composition baker when the bake failed and may be tried again.
        const int nStatus = procedure.Execute(pObject, &Assets());
        // The earlier object in result is deleted here whatever the status, also when the new one
        // is null. Pointers taken from AsImage before a further Run into the same holder are
        // therefore no longer valid.
        result.reset(pObject);
        return nStatus;
    }
    // Gives a borrowed pointer: the holder stays the owner, and the image lives only as long as it
    // does. An empty holder gives null, which the callers catch with ASSERT_NE.
    static KGLImageObject *AsImage(const std::unique_ptr<NSLObject> &object)
    {
        return object ? KSystem::TypedCast<KGLImageObject>(object.get()) : nullptr;
    }

    // Declared before m_composer, which is built on its address. Members are destroyed in reverse
    // order, so the composer is gone before the manager it refers to.
    K3DCompositionManager m_manager;
    std::unique_ptr<SC> m_composer;
    K3DCompositionBakeFunction m_pfnOldBaker = nullptr;
};

// Builds one option element whose tag is the key and whose value attribute is the text. The text
// goes in as it is, without escaping, so it must not hold quotes, ampersands or angle brackets.
std::wstring Opt(const wchar_t *pwszKey, const std::wstring &strValue)
{
    return std::wstring(L"<") + pwszKey + L" value=\"" + strValue + L"\"/>";
}

} // namespace

// Common --------------------------------------------------------------------------------

TEST_F(ResourceProcedures, TheSixWordsCreateTheirClassesByWordAndByName)
{
    const struct
    {
        const wchar_t *pwszWord;
        const NSLRuntimeClass *pClass;
    } kTypes[] = {
        {L"atlas_texture", &K3DResourceAtlasTextureProc::m_RuntimeClass},
        {L"texture3d_builder", &K3DRsrc3DTextureBuilderProc::m_RuntimeClass},
        {L"image_rep", &K3DRsrcImageRepeaterProc::m_RuntimeClass},
        {L"bump_normal", &K3DRsrcImageBumpNormalProc::m_RuntimeClass},
        {L"perlin_image", &K3DRsrcImagePerlinProc::m_RuntimeClass},
        {L"comp_baker", &K3DResourceCompositionBakerProc::m_RuntimeClass},
    };
    for (const auto &type : kTypes)
    {
        // The loop shares its assertions between six classes; the trace adds the class name to a
        // failure message, which would otherwise show only the line.
        SCOPED_TRACE(type.pClass->m_pszClassName);
        std::unique_ptr<SC::ResourceProcedure> pProcedure(m_manager.CreateResourceProcedure(type.pwszWord));
        ASSERT_NE(nullptr, pProcedure);
        EXPECT_TRUE(pProcedure->IsKindOf(type.pClass));
        SC::Controller *pController =
            static_cast<SC::Controller *>(pProcedure->DynamicCast(&SC::Controller::m_RuntimeClass));
        ASSERT_NE(nullptr, pController);
        EXPECT_STREQ(type.pwszWord, pController->GetTypeId());
        // Five of the procedures make images and share the image base class. The composition baker
        // makes a model and must not pass for one of them.
        const bool fImage = pProcedure->IsKindOf(&SC::ImageRsrcProcedure::m_RuntimeClass);
        EXPECT_EQ(type.pClass != &K3DResourceCompositionBakerProc::m_RuntimeClass, fImage);
        const std::string strName(type.pClass->m_pszClassName);
        // Widening char by char is enough because class names are plain ASCII identifiers.
        const std::wstring strWide(strName.begin(), strName.end());
        std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(strWide.c_str()));
        ASSERT_NE(nullptr, pObject);
        EXPECT_TRUE(pObject->IsKindOf(type.pClass));
    }
}

// ref_count clamps and rebuilds the table; the values stay for a later rise.
TEST_F(ResourceProcedures, ReferenceCountClampsAndKeepsTheValues)
{
    auto pAtlas = Make<K3DResourceAtlasTextureProc>(L"atlas_texture");
    ASSERT_NE(nullptr, pAtlas);
    // The count defaults to 4 and the table to 9 entries, so the atlas has five fixed parameters,
    // 0 to 4, and its references start at 5. Parameter names count from 0 and display names from
    // 1: index 5 is ref_image0 and is shown with the number 1.
    EXPECT_EQ(4, pAtlas->GetParameterInteger(K3DResourceAtlasTextureProc::paramRefCount));
    EXPECT_EQ(9, pAtlas->GetParameterCount());
    EXPECT_STREQ(L"ref_image0", pAtlas->GetParameterName(5));
    EXPECT_STREQ(L"参照画像[1]", pAtlas->GetParameterDisplayName(5));
    EXPECT_EQ(SC::typeCommand, pAtlas->GetParameterType(5));
    EXPECT_EQ(5u, pAtlas->GetParameterFlags(5));
    EXPECT_EQ(nullptr, pAtlas->GetParameterString(6));
    pAtlas->SetParameterString(6, L"second");
    // Index 2 is not a string parameter. Setting a string there must neither be stored nor disturb
    // the references, and reading it as a string gives null.
    pAtlas->SetParameterString(2, L"ignored");
    EXPECT_EQ(nullptr, pAtlas->GetParameterString(2));

    const struct
    {
        int32_t nSet;
        int32_t nStored;
    } kCounts[] = {{200, 128}, {-3, 0}, {1, 1}, {2, 2}};
    for (const auto &c : kCounts)
    {
        // The order of the counts matters. At 0 and at 1 the entry with index 6 is outside the
        // table, and at 2 it is back: the string set before the loop must have survived the time
        // in which it could not be reached.
        pAtlas->SetParameterInteger(K3DResourceAtlasTextureProc::paramRefCount, c.nSet);
        EXPECT_EQ(c.nStored, pAtlas->GetParameterInteger(K3DResourceAtlasTextureProc::paramRefCount)) << c.nSet;
        EXPECT_EQ(5 + c.nStored, pAtlas->GetParameterCount()) << c.nSet;
    }
    EXPECT_STREQ(L"second", pAtlas->GetParameterString(6));
    // The lambda raises the count to its maximum and reads the last name in one expression. With
    // 128 references the last index is 5 + 127 = 132, named with 127 and displayed with 128.
    EXPECT_STREQ(L"ref_image127", [&] {
        pAtlas->SetParameterInteger(K3DResourceAtlasTextureProc::paramRefCount, 128);
        return pAtlas->GetParameterName(5 + 127);
    }());
    EXPECT_STREQ(L"参照画像[128]", pAtlas->GetParameterDisplayName(5 + 127));

    auto pBuilder = Make<K3DRsrc3DTextureBuilderProc>(L"texture3d_builder");
    ASSERT_NE(nullptr, pBuilder);
    // Here the reference count defaults to 1 after four fixed parameters, so the first reference
    // is at index 4 and not at 5 as in the atlas. Code must not share a fixed start index between
    // the two classes.
    EXPECT_EQ(5, pBuilder->GetParameterCount());
    EXPECT_STREQ(L"ref_image0", pBuilder->GetParameterName(4));
}

// WriteXML replaces the children: proc_id and one child per parameter.
TEST_F(ResourceProcedures, WriteXMLReplacesTheChildrenOfTheOptions)
{
    auto pRepeater = Make<K3DRsrcImageRepeaterProc>(L"image_rep", Opt(L"ref_image", L"tile") + Opt(L"x_repeat", L"3"));
    ASSERT_NE(nullptr, pRepeater);
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(L"<options keep=\"1\"><stale value=\"x\"/><x_repeat value=\"9\"/>text</options>",
                                    &document));
    KSystem::KXMLDocument *pOptions = document.GetChild(L"options");
    ASSERT_NE(nullptr, pOptions);
    // The element already holds a stale child, an x_repeat of 9 and some text. All of it must go,
    // while the attribute keep stays; x_repeat comes out as 3 because the procedure's own value
    // counts. y_repeat was never set and is written with its default 2, so saved options are
    // complete.
    EXPECT_EQ(0, pRepeater->WriteXML(pOptions));
    EXPECT_TRUE(pOptions->GetAttrString(L"proc_id", L"") == L"image_rep");
    EXPECT_TRUE(pOptions->GetAttrString(L"keep", L"") == L"1");
    ASSERT_EQ(3u, pOptions->GetChildCount());
    const wchar_t *const kTags[] = {L"ref_image", L"x_repeat", L"y_repeat"};
    const wchar_t *const kValues[] = {L"tile", L"3", L"2"};
    for (uint32_t i = 0; i < 3; ++i)
    {
        KSystem::KXMLDocument *pChild = pOptions->GetChildAt(i);
        EXPECT_TRUE(pChild->GetTag() == kTags[i]) << i;
        EXPECT_TRUE(pChild->GetAttrString(L"value", L"") == kValues[i]) << i;
    }
}

// An unregistered word makes no procedure; a procedure that never gets its
// source stays pending and empty; one added directly runs at once.
TEST_F(ResourceProcedures, UnknownWordsReadOrdinaryAssetsAndSelfReferencesStayPending)
{
    AddImage(L"src", MakeImage(8, 8));
    ReadAssets(L"<image id=\"plain\"><options proc_id=\"no_such_procedure\"/></image>"
               L"<image id=\"loop\"><options proc_id=\"atlas_texture\">" +
               Opt(L"ref_image0", L"loop") + L"</options></image>");
    SC::ResourceContainer *pPlain = Assets().FindRecord(L"plain");
    ASSERT_NE(nullptr, pPlain);
    // The element is read as an ordinary image record. It must not be left pending, since no
    // procedure exists that could ever finish it.
    EXPECT_EQ(nullptr, pPlain->GetProcedure());
    EXPECT_FALSE(pPlain->IsPending());
    SC::ResourceContainer *pLoop = Assets().FindRecord(L"loop");
    ASSERT_NE(nullptr, pLoop);
    // The record names itself as its source, but its image can only come from the procedure that
    // is waiting for it. No number of retries helps, so the reading of the assets has to stop
    // retrying and return with the record still pending.
    EXPECT_TRUE(pLoop->IsPending());
    EXPECT_EQ(nullptr, Assets().GetImage(L"loop"));

    EXPECT_EQ(0,
              m_composer->AddProcedureAsset(
                  L"noise",
                  Make<K3DRsrcImagePerlinProc>(L"perlin_image", Opt(L"width", L"8") + Opt(L"height", L"8")).release(),
                  L"image", L"", nullptr));
    EXPECT_NE(nullptr, Assets().GetImage(L"noise"));
    EXPECT_FALSE(Assets().FindRecord(L"noise")->IsPending());
}

// "a_outer" runs before "b_inner" and waits for it; then the images that fed
// the inner atlas sample the outer one directly.
TEST_F(ResourceProcedures, ChainedAtlasesRetryAndReachTheOuterRoot)
{
    KGLImage *pFirst = AddImage(L"src1", MakeImage(30, 20, 1));
    KGLImage *pSecond = AddImage(L"src2", MakeImage(10, 12, 2));
    KGLImage *pThird = AddImage(L"src3", MakeImage(6, 6, 3));
    ReadAssets(L"<image id=\"a_outer\"><options proc_id=\"atlas_texture\">" + Opt(L"ref_count", L"2") +
               Opt(L"ref_image0", L"src3") + Opt(L"ref_image1", L"b_inner") +
               L"</options></image><image id=\"b_inner\"><options proc_id=\"atlas_texture\">" +
               Opt(L"init_width", L"64") + Opt(L"init_height", L"64") + Opt(L"ref_count", L"2") +
               Opt(L"ref_image0", L"src1") + Opt(L"ref_image1", L"src2") + L"</options></image>");
    // Both records must be finished after a single reading. On its first turn a_outer finds
    // b_inner without an image and has to be tried again after b_inner has run.
    KGLImageObject *pOuter = Assets().GetImage(L"a_outer");
    KGLImageObject *pInner = Assets().GetImage(L"b_inner");
    ASSERT_NE(nullptr, pOuter);
    ASSERT_NE(nullptr, pInner);
    EXPECT_FALSE(Assets().FindRecord(L"a_outer")->IsPending());
    KGLImageBuffer *pOuterRoot = pOuter->GetImageBuffer();
    // The outer atlas is in no other atlas, so its buffer is its own root. The checks below use
    // this buffer as the place where all pixels have ended up.
    ASSERT_EQ(pOuterRoot, kglGetRootImageBuffer(pOuterRoot));
    // The inner atlas and its sources all show the outer root.
    for (KGLImage *pSource : {pFirst, pSecond, pThird})
    {
        KGLImageBuffer *pBuffer = pSource->GetImageBuffer();
        // The direct parent is compared as well as the root. src1 and src2 were first views into
        // the inner atlas; had they only been left there, their root would match but their parent
        // would be the inner atlas, and rectInParent would not be a root position.
        EXPECT_EQ(pOuterRoot, pBuffer->ptrParent);
        EXPECT_EQ(pOuterRoot, kglGetRootImageBuffer(pBuffer));
    }
    KGLImageBuffer *pInnerBuffer = pInner->GetImageBuffer();
    EXPECT_EQ(pOuterRoot, kglGetRootImageBuffer(pInnerBuffer));
    // Offsets add up: a source's place in the outer atlas is its place in
    // the inner one plus the inner atlas's place; the pixels are the
    // source's own.
    const uint32_t nSeeds[] = {1, 2, 3};
    KGLImage *const pSources[] = {pFirst, pSecond, pThird};
    for (int n = 0; n < 3; ++n)
    {
        // Every pixel is read from the root at rectInParent + (x, y). This holds only because the
        // parent was shown above to be the root; with a parent in between, its own offset would be
        // missing.
        KGLImageBuffer *pBuffer = pSources[n]->GetImageBuffer();
        for (int y = 0; y < pBuffer->height; ++y)
            for (int x = 0; x < pBuffer->width; ++x)
                ASSERT_EQ(Pattern(x, y, 0, nSeeds[n]),
                          RootPixel(pBuffer, pBuffer->rectInParent.x + x, pBuffer->rectInParent.y + y))
                    << n << " " << x << "," << y;
    }
}

// Atlas ---------------------------------------------------------------------------------

TEST_F(ResourceProcedures, AtlasPlacesOneSourceWithItsMarginAndRedirectsIt)
{
    KGLImage *pSource = AddImage(L"src", MakeImage(30, 20, 4));
    for (bool fClamp : {false, true})
    {
        SCOPED_TRACE(fClamp);
        if (fClamp)
        {
            // A new source for the second atlas: the first now shows the first.
            ASSERT_EQ(0, Assets().RemoveRecord(L"src"));
            pSource = AddImage(L"src", MakeImage(30, 20, 4));
        }
        // The atlas size is left at its default, which gives 128 x 128. The 30 x 20 source takes a
        // cell of 32 x 22 at the origin, one pixel of margin on each side, so the source itself
        // begins at (1, 1).
        auto pAtlas = Make<K3DResourceAtlasTextureProc>(
            L"atlas_texture", Opt(L"ref_image0", L"src") + Opt(L"clamp_border", fClamp ? L"true" : L"false"));
        std::unique_ptr<NSLObject> result;
        ASSERT_EQ(0, Run(*pAtlas, result));
        KGLImageObject *pImage = AsImage(result);
        ASSERT_NE(nullptr, pImage);
        EXPECT_EQ(128, pImage->GetWidth());
        EXPECT_EQ(128, pImage->GetHeight());
        EXPECT_EQ(formatARGB, pImage->GetImageFormat());
        KGLImageBuffer *pBuffer = pSource->GetImageBuffer();
        EXPECT_EQ(pImage->GetImageBuffer(), pBuffer->ptrParent);
        EXPECT_EQ(1, pBuffer->rectInParent.x);
        EXPECT_EQ(1, pBuffer->rectInParent.y);
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 32; ++x)
            {
                const bool fMargin = x == 0 || y == 0 || x == 31 || y == 21;
                // Maps an atlas column to the source column it should show. Column 0 takes the
                // first source column, 31 the last one, 29, and those between are shifted by one:
                // 5 shows 4. Rows work the same way, so the corner (31, 21) shows the source pixel
                // (29, 19).
                const int sx = x == 0 ? 0 : (x == 31 ? 29 : x - 1);
                const int sy = y == 0 ? 0 : (y == 21 ? 19 : y - 1);
                // Without clamp_border the margin stays fully transparent, which cannot be
                // mistaken for a Pattern colour as these are opaque.
                const uint32_t nExpected = fMargin && !fClamp ? 0u : Pattern(sx, sy, 0, 4);
                ASSERT_EQ(nExpected, PixelOf(pImage, x, y)) << x << "," << y;
            }
        // The source is now a view into the atlas but keeps its own coordinates, so users of the
        // image need not know that it was moved.
        EXPECT_EQ(Pattern(5, 7, 0, 4), PixelOf(pSource, 5, 7));
        // Run once: a second run is refused and changes nothing.
        std::unique_ptr<NSLObject> second;
        // After the first run the source already points into the atlas. Packing it again would
        // move it from the atlas this procedure has handed out, hence the refusal with status 1, a
        // null object and the old root.
        EXPECT_EQ(1, Run(*pAtlas, second));
        EXPECT_EQ(nullptr, second);
        EXPECT_EQ(pImage->GetImageBuffer(), kglGetRootImageBuffer(pSource->GetImageBuffer()));
    }
}

// Without alpha the edges are extended even without clamp_border; the
// source is normalised to formatARGB.
TEST_F(ResourceProcedures, AtlasExtendsSourcesWithoutAlphaAndNormalisesThem)
{
    KGLImage *pSource = AddImage(L"rgb", MakeImage(5, 4, 6, formatRGB, 24));
    ASSERT_EQ(formatRGB, pSource->GetImageFormat());
    auto pAtlas = Make<K3DResourceAtlasTextureProc>(L"atlas_texture", Opt(L"ref_image0", L"rgb"));
    std::unique_ptr<NSLObject> result;
    ASSERT_EQ(0, Run(*pAtlas, result));
    KGLImageObject *pImage = AsImage(result);
    ASSERT_NE(nullptr, pImage);
    // The conversion is made on the source itself and not on a copy, so anyone holding the image
    // sees its format change once the atlas succeeds.
    EXPECT_EQ(formatARGB, pSource->GetImageFormat());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x)
        {
            const int sx = x == 0 ? 0 : (x == 6 ? 4 : x - 1);
            const int sy = y == 0 ? 0 : (y == 5 ? 3 : y - 1);
            // Colour and alpha are checked apart: this line sets alpha on both sides and so
            // compares only the colours, the next demands that the atlas pixel is opaque. The
            // margin is included, 7 x 6 pixels for a source of 5 x 4.
            ASSERT_EQ(Pattern(sx, sy, 0, 6) | 0xFF000000u, PixelOf(pImage, x, y) | 0xFF000000u) << x << "," << y;
            ASSERT_EQ(0xFF000000u, PixelOf(pImage, x, y) & 0xFF000000u) << x << "," << y;
        }
}

// Three frames give three rectangles, each frame a view holding exactly its
// pixels; placements do not overlap.
TEST_F(ResourceProcedures, AtlasPacksEveryFrameWithoutOverlap)
{
    KGLImage *pFrames = AddImage(L"frames", MakeImage(20, 10, 7, formatARGB, 32, 3));
    AddImage(L"flat", MakeImage(40, 40, 8));
    // ref_image1 is left unset between two used references, and the gap must simply be skipped.
    // The start size of 16 x 16 holds neither a 20 x 10 frame nor the 40 x 40 image, so the atlas
    // has to grow.
    auto pAtlas = Make<K3DResourceAtlasTextureProc>(
        L"atlas_texture", Opt(L"init_width", L"16") + Opt(L"init_height", L"16") + Opt(L"size_pot", L"true") +
                              Opt(L"ref_image0", L"frames") + Opt(L"ref_image2", L"flat"));
    std::unique_ptr<NSLObject> result;
    ASSERT_EQ(0, Run(*pAtlas, result));
    KGLImageObject *pImage = AsImage(result);
    ASSERT_NE(nullptr, pImage);
    // size_pot: both sides powers of two.
    for (int32_t n : {pImage->GetWidth(), pImage->GetHeight()})
        EXPECT_EQ(0, n & (n - 1)) << n;
    std::vector<KGLImageRect> rects;
    for (int f = 0; f < 3; ++f)
    {
        // Each frame has a buffer and a place of its own, and GetImageBuffer returns that of the
        // selected frame. The frame must therefore be selected before its rectangle is read.
        pFrames->SelectFrame(f, 0);
        KGLImageBuffer *pBuffer = pFrames->GetImageBuffer();
        ASSERT_EQ(pImage->GetImageBuffer(), kglGetRootImageBuffer(pBuffer)) << f;
        // Widened by the margin: the cell begins one pixel before the frame and is 20 + 2 by 10 +
        // 2. Comparing the cells and not the bare frames means that one frame's margin may not lie
        // on another's pixels either.
        rects.push_back(KGLImageRect(pBuffer->rectInParent.x - 1, pBuffer->rectInParent.y - 1, 22, 12));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x)
                ASSERT_EQ(Pattern(x, y, f, 7),
                          RootPixel(pBuffer, pBuffer->rectInParent.x + x, pBuffer->rectInParent.y + y));
    }
    pFrames->SelectFrame(0, 0);
    for (size_t i = 0; i < rects.size(); ++i)
        for (size_t j = i + 1; j < rects.size(); ++j)
        {
            // Two rectangles are apart when one ends at or before the start of the other on at
            // least one axis. Touching edges are allowed, since x + w is the first column outside.
            const KGLImageRect &a = rects[i], &b = rects[j];
            EXPECT_TRUE(a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y) << i << j;
        }
}

TEST_F(ResourceProcedures, AtlasSizesClampAndAnEmptyListGivesASmallImage)
{
    auto pAtlas = Make<K3DResourceAtlasTextureProc>(L"atlas_texture");
    const struct
    {
        int nIndex;
        int32_t nSet;
        int32_t nStored;
    } kSizes[] = {{0, 0, 1}, {0, 20000, 16384}, {1, -5, 1}, {1, 300, 300}};
    for (const auto &s : kSizes)
    {
        // Both sides are held to 1 to 16384. Clamping happens when the value is set, so reading
        // the parameter back already shows the value that will be used.
        pAtlas->SetParameterInteger(s.nIndex, s.nSet);
        EXPECT_EQ(s.nStored, pAtlas->GetParameterInteger(s.nIndex)) << s.nIndex << " " << s.nSet;
    }
    // Index 5 is the first reference. A name without any record is skipped and does not make the
    // atlas wait, unlike a record that exists but is pending. With nothing to place the result is
    // 16 x 16, although the stored size is by now 16384 x 300.
    pAtlas->SetParameterString(5, L"missing");
    std::unique_ptr<NSLObject> result;
    ASSERT_EQ(0, Run(*pAtlas, result));
    ASSERT_NE(nullptr, AsImage(result));
    EXPECT_EQ(16, AsImage(result)->GetWidth());
    EXPECT_EQ(16, AsImage(result)->GetHeight());
}

// The mends: sources beyond the size limit, and a pending reference after
// two others, leave every source as it was.
TEST_F(ResourceProcedures, AtlasFailuresLeaveTheSourcesUnchanged)
{
    KGLImage *pFirst = AddImage(L"s1", MakeImage(40, 40, 1, formatRGB, 24));
    KGLImage *pSecond = AddImage(L"s2", MakeImage(40, 40, 2, formatRGB, 24));
    // The sides may not exceed 64. With its margin each source needs 42 x 42, and two of them need
    // 84 in one direction, so no growth within the limit can hold both.
    k3dSetProcedureImageLimits(64, 0);
    auto pAtlas = Make<K3DResourceAtlasTextureProc>(
        L"atlas_texture", Opt(L"init_width", L"16") + Opt(L"ref_image0", L"s1") + Opt(L"ref_image1", L"s2"));
    std::unique_ptr<NSLObject> result;
    EXPECT_EQ(1, Run(*pAtlas, result));
    EXPECT_EQ(nullptr, result);
    for (KGLImage *pSource : {pFirst, pSecond})
    {
        // A buffer that is its own root has not been redirected. The format is checked too,
        // because normalising is also a change to the source: the procedure has to know that
        // everything fits before it touches the first image.
        EXPECT_EQ(pSource->GetImageBuffer(), kglGetRootImageBuffer(pSource->GetImageBuffer()));
        EXPECT_EQ(formatRGB, pSource->GetImageFormat());
    }
    // The limits are put back so that the second half can fail only because of the pending
    // reference and not because of the size.
    k3dSetProcedureImageLimits(0, 0);

    ReadAssets(L"<image id=\"loop\"><options proc_id=\"atlas_texture\">" + Opt(L"ref_image0", L"loop") +
               L"</options></image><image id=\"packed\"><options proc_id=\"atlas_texture\">" +
               Opt(L"ref_image0", L"s1") + Opt(L"ref_image1", L"s2") + Opt(L"ref_image2", L"loop") +
               L"</options></image>");
    // The references s1 and s2 are ready and come first; the third never is. All references must
    // be resolved before any source is changed, or each retry would leave s1 and s2 half
    // processed.
    EXPECT_TRUE(Assets().FindRecord(L"packed")->IsPending());
    for (KGLImage *pSource : {pFirst, pSecond})
    {
        EXPECT_EQ(pSource->GetImageBuffer(), kglGetRootImageBuffer(pSource->GetImageBuffer()));
        EXPECT_EQ(formatRGB, pSource->GetImageFormat());
    }
}

// Repeater, normal map, 3D texture -----------------------------------------------------------

TEST_F(ResourceProcedures, RepeaterTilesTheSourceAndRedirectsItToTheFirstTile)
{
    KGLImage *pSource = AddImage(L"tile", MakeImage(64, 32, 9));
    auto pRepeater = Make<K3DRsrcImageRepeaterProc>(L"image_rep", Opt(L"ref_image", L"tile"));
    std::unique_ptr<NSLObject> result;
    ASSERT_EQ(0, Run(*pRepeater, result));
    KGLImageObject *pImage = AsImage(result);
    ASSERT_NE(nullptr, pImage);
    // Both repeat counts default to 2, so 64 x 32 becomes 128 x 64. The expected pixel wraps by
    // the source size: (70, 40) shows (6, 8).
    ASSERT_EQ(128, pImage->GetWidth());
    ASSERT_EQ(64, pImage->GetHeight());
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 128; ++x)
            ASSERT_EQ(Pattern(x % 64, y % 32, 0, 9), PixelOf(pImage, x, y)) << x << "," << y;
    KGLImageBuffer *pBuffer = pSource->GetImageBuffer();
    // The source now shows the first tile of the result, so its pixels exist once and not twice.
    // Its offset is (0, 0), as the tiles have no margin.
    EXPECT_EQ(pImage->GetImageBuffer(), kglGetRootImageBuffer(pBuffer));
    EXPECT_EQ(0, pBuffer->rectInParent.x);
    EXPECT_EQ(0, pBuffer->rectInParent.y);
    EXPECT_EQ(Pattern(63, 31, 0, 9), PixelOf(pSource, 63, 31));

    const struct
    {
        int32_t nSet;
        int32_t nStored;
    } kRepeats[] = {{0, 1}, {100, 32}, {7, 7}};
    for (const auto &r : kRepeats)
        for (int nIndex : {1, 2})
        {
            // Indices 1 and 2 are x_repeat and y_repeat, both held to 1 to 32. A count of 0
            // becomes 1, so the result can never be empty.
            pRepeater->SetParameterInteger(nIndex, r.nSet);
            EXPECT_EQ(r.nStored, pRepeater->GetParameterInteger(nIndex));
        }
    // The repeater has exactly one source and nothing to show without it, so a missing record and
    // an unset name both fail with 1. The atlas, in contrast, skips such names.
    auto pNoSource = Make<K3DRsrcImageRepeaterProc>(L"image_rep", Opt(L"ref_image", L"absent"));
    EXPECT_EQ(1, Run(*pNoSource, result));
    auto pEmpty = Make<K3DRsrcImageRepeaterProc>(L"image_rep");
    EXPECT_EQ(1, Run(*pEmpty, result));
}

// 32 × 32 repeats past the (scaled-down) limit fail before anything is made.
TEST_F(ResourceProcedures, RepeaterAndBuilderResultsKeepToTheSizeRule)
{
    KGLImage *pSource = AddImage(L"big", MakeImage(32, 32, 10));
    k3dSetProcedureImageLimits(512, 0);
    // The result would be 32 * 32 = 1024 pixels wide, beyond the side limit of 512. The source
    // must still own its buffer afterwards, so the check has to come before the redirection.
    auto pRepeater = Make<K3DRsrcImageRepeaterProc>(L"image_rep", Opt(L"ref_image", L"big") + Opt(L"x_repeat", L"32") +
                                                                      Opt(L"y_repeat", L"32"));
    std::unique_ptr<NSLObject> result;
    EXPECT_EQ(1, Run(*pRepeater, result));
    EXPECT_EQ(pSource->GetImageBuffer(), kglGetRootImageBuffer(pSource->GetImageBuffer()));
    // Frames: 3 × 32 × 32 pixels against a cap of two frames' worth.
    k3dSetProcedureImageLimits(512, 2 * 32 * 32);
    AddImage(L"three", MakeImage(32, 32, 11, formatARGB, 32, 3));
    auto pBuilder = Make<K3DRsrc3DTextureBuilderProc>(L"texture3d_builder", Opt(L"ref_image0", L"three"));
    EXPECT_EQ(1, Run(*pBuilder, result));
    // Above the pixel cap in one image.
    k3dSetProcedureImageLimits(0, 0);
    // The default limits, tried at their edges. 16384 x 16384 is just allowed for one frame and
    // refused for two, by the pixel total. 16385 x 1 has few pixels and is refused by the side
    // alone, so the two rules are shown to be separate.
    EXPECT_FALSE(k3dProcedureImageAllowed(16384, 16384, 2));
    EXPECT_FALSE(k3dProcedureImageAllowed(16385, 1, 1));
    EXPECT_TRUE(k3dProcedureImageAllowed(16384, 16384, 1));
}

TEST_F(ResourceProcedures, BumpNormalEqualsTheDirectConversion)
{
    KGLImage *pHeights = AddImage(L"heights", MakeImage(24, 16, 12));
    auto pNormal =
        Make<K3DRsrcImageBumpNormalProc>(L"bump_normal", Opt(L"ref_image", L"heights") + Opt(L"height", L"2.0"));
    EXPECT_DOUBLE_EQ(2.0, pNormal->GetParameterReal(K3DRsrcImageBumpNormalProc::paramHeight));
    std::unique_ptr<NSLObject> result;
    ASSERT_EQ(0, Run(*pNormal, result));
    KGLImageObject *pImage = AsImage(result);
    ASSERT_NE(nullptr, pImage);
    KGLImage direct;
    // The direct conversion serves as the reference, so the test makes sure that the procedure
    // passes the right source and height on and keeps the result unchanged. It does not judge the
    // normals themselves.
    ASSERT_NE(nullptr, k3dMakeNormalMapFromBump(&direct, pHeights, 2.0f));
    ASSERT_EQ(direct.GetWidth(), pImage->GetWidth());
    ASSERT_EQ(direct.GetHeight(), pImage->GetHeight());
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x)
            ASSERT_EQ(PixelOf(&direct, x, y), PixelOf(pImage, x, y)) << x << "," << y;
    // The heights are only read. Unlike the atlas and the repeater, this procedure must not
    // redirect its source, whose pixels differ from those of the normal map.
    EXPECT_EQ(pHeights->GetImageBuffer(), kglGetRootImageBuffer(pHeights->GetImageBuffer()));
    auto pNoSource = Make<K3DRsrcImageBumpNormalProc>(L"bump_normal");
    EXPECT_EQ(1, Run(*pNoSource, result));
}

TEST_F(ResourceProcedures, TextureBuilderStacksTheFramesAndCopiesTheSources)
{
    KGLImage *pLarge = AddImage(L"large", MakeImage(64, 64, 13));
    KGLImage *pSmall = AddImage(L"small", MakeImage(32, 16, 14));
    for (bool fArray : {false, true})
    {
        SCOPED_TRACE(fArray);
        auto pBuilder = Make<K3DRsrc3DTextureBuilderProc>(
            L"texture3d_builder", Opt(L"tex_array", fArray ? L"true" : L"false") + Opt(L"ref_count", L"2") +
                                      Opt(L"ref_image0", L"large") + Opt(L"ref_image1", L"small"));
        // The two values differ in 0x1000 and 0x2000: tex_array exchanges the first bit for the
        // second, and everything else stays equal. The flags follow from the options and are known
        // before the procedure runs.
        EXPECT_EQ(fArray ? 0x22820u : 0x21820u, (uint32_t)pBuilder->GetResultFlags());
        std::unique_ptr<NSLObject> result;
        ASSERT_EQ(0, Run(*pBuilder, result));
        KGLImageObject *pImage = AsImage(result);
        ASSERT_NE(nullptr, pImage);
        EXPECT_EQ(64, pImage->GetWidth());
        EXPECT_EQ(64, pImage->GetHeight());
        EXPECT_EQ(2u, pImage->GetFrameCount());
        EXPECT_EQ(1000, pImage->GetTotalTime());
        // Each source with one frame gives one frame of the result, in the order of the
        // references. The smaller image, 32 x 16, lies unscaled at the upper left of its 64 x 64
        // frame, so it is compared at its own coordinates.
        pImage->SelectFrame(1, 0);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x)
                ASSERT_EQ(Pattern(x, y, 0, 14), PixelOf(pImage, x, y)) << x << "," << y;
        pImage->SelectFrame(0, 0);
        EXPECT_EQ(Pattern(63, 63, 0, 13), PixelOf(pImage, 63, 63));
        // The frames are copies, and the sources keep their buffers. This is also why both rounds
        // of the loop can use the same two images, where the atlas test has to add a new source.
        for (KGLImage *pSource : {pLarge, pSmall})
            EXPECT_EQ(pSource->GetImageBuffer(), kglGetRootImageBuffer(pSource->GetImageBuffer()));
    }
    // An empty list is not an error: like the atlas, the builder answers with success and a small
    // image, 16 pixels wide.
    auto pNone = Make<K3DRsrc3DTextureBuilderProc>(L"texture3d_builder", Opt(L"ref_count", L"0"));
    std::unique_ptr<NSLObject> result;
    ASSERT_EQ(0, Run(*pNone, result));
    EXPECT_EQ(16, AsImage(result)->GetWidth());
}

// Noise image ---------------------------------------------------------------------------

TEST_F(ResourceProcedures, PerlinDefaultsTileSeamlesslyAndFollowTheSeed)
{
    auto pNoise = Make<K3DRsrcImagePerlinProc>(L"perlin_image");
    std::unique_ptr<NSLObject> result;
    ASSERT_EQ(0, Run(*pNoise, result));
    KGLImageObject *pImage = AsImage(result);
    ASSERT_NE(nullptr, pImage);
    ASSERT_EQ(256, pImage->GetWidth());
    ASSERT_EQ(256, pImage->GetHeight());
    EXPECT_EQ(1u, pImage->GetFrameCount());
    EXPECT_EQ(0x20000u, (uint32_t)pImage->GetBufferFlags() & 0x7FFFF);
    // A grey ramp; the differences across the seams no larger than
    // those inside the image.
    int nInside = 0, nSeam = 0;
    // One channel is enough to measure the steps because the image is grey. The diagonal checks
    // below confirm this by comparing blue with green and red.
    auto channel = [&](int x, int y) { return (int)(PixelOf(pImage, x, y) & 0xFF); };
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 255; ++j)
        {
            // Takes the largest step between neighbours along rows and columns. j ends at 254 so
            // that j + 1 is still inside; the step from 255 back to 0 belongs to the seam and is
            // measured apart.
            nInside = std::max(nInside, std::abs(channel(j, i) - channel(j + 1, i)));
            nInside = std::max(nInside, std::abs(channel(i, j) - channel(i, j + 1)));
        }
    for (int i = 0; i < 256; ++i)
    {
        nSeam = std::max(nSeam, std::abs(channel(255, i) - channel(0, i)));
        nSeam = std::max(nSeam, std::abs(channel(i, 255) - channel(i, 0)));
        const uint32_t c = PixelOf(pImage, i, i);
        // Both weights are truncated, so an opaque blend may lose up to two.
        EXPECT_GE(c >> 24, 253u);
        EXPECT_EQ(c & 0xFF, (c >> 8) & 0xFF);
        EXPECT_EQ(c & 0xFF, (c >> 16) & 0xFF);
    }
    EXPECT_LE(nSeam, nInside);
    // Without this, an image of a single colour would pass the seam check with 0 <= 0.
    EXPECT_GT(nInside, 0);

    // The same seed, the same image; another seed, another.
    std::vector<uint32_t> first, again, other;
    for (int32_t nSeed : {1, 1, 2})
    {
        auto pSeeded = Make<K3DRsrcImagePerlinProc>(L"perlin_image", Opt(L"width", L"64") + Opt(L"height", L"64") +
                                                                         Opt(L"random_seek", std::to_wstring(nSeed)));
        std::unique_ptr<NSLObject> image;
        ASSERT_EQ(0, Run(*pSeeded, image));
        // Picks the first vector that is still empty: seed 1 fills first, seed 1 again fills
        // again, and seed 2 fills other. It works because every round adds 64 * 64 pixels, and the
        // choice is made before the filling starts.
        std::vector<uint32_t> &pixels = first.empty() ? first : (again.empty() ? again : other);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                pixels.push_back(PixelOf(AsImage(image), x, y));
    }
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
}

TEST_F(ResourceProcedures, PerlinParametersClampAndShapeTheImage)
{
    auto pNoise = Make<K3DRsrcImagePerlinProc>(L"perlin_image",
                                               Opt(L"width", L"0") + Opt(L"height", L"16") + Opt(L"depth", L"5000"));
    EXPECT_EQ(1, pNoise->GetParameterInteger(K3DRsrcImagePerlinProc::paramWidth));
    // The depth is held to 4096 and the width to at least 1, again at the moment the options are
    // read.
    EXPECT_EQ(4096, pNoise->GetParameterInteger(K3DRsrcImagePerlinProc::paramDepth));
    EXPECT_FLOAT_EQ(1.0f / 3.0f, (float)pNoise->GetParameterReal(K3DRsrcImagePerlinProc::paramColorPos1));

    auto pDeep = Make<K3DRsrcImagePerlinProc>(L"perlin_image", Opt(L"width", L"16") + Opt(L"height", L"16") +
                                                                   Opt(L"depth", L"4") + Opt(L"alpha_fill0", L"0") +
                                                                   Opt(L"alpha_fill3", L"1"));
    const K3DPerlinNoiseParam param = pDeep->GetNoiseParam();
    // Only the alphas of the first and last colour are given, 0 and 1. The two between must follow
    // as thirds: 255 / 3 = 85 and twice that, 170.
    const uint32_t kAlphas[] = {0, 85, 170, 255};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(kAlphas[i], param.m_colors[i] >> 24) << i;
    std::unique_ptr<NSLObject> result;
    ASSERT_EQ(0, Run(*pDeep, result));
    KGLImageObject *pImage = AsImage(result);
    ASSERT_NE(nullptr, pImage);
    EXPECT_EQ(4u, pImage->GetFrameCount());
    // The total is 4 * 33: every slice of the depth becomes a frame and counts 33. The flags gain
    // 0x1000 over those of the flat default image, the same bit the texture builder sets without
    // tex_array.
    EXPECT_EQ(132, pImage->GetTotalTime());
    EXPECT_EQ(0x21000u, (uint32_t)pImage->GetBufferFlags() & 0x7FFFF);

    // Colours: rounded, saturated, packed without alpha.
    pDeep->SetParameterVector(K3DRsrcImagePerlinProc::paramColor1, K3DVector(300.0, 12.6, -4.0));
    K3DVector v;
    pDeep->GetParameterVector(v, K3DRsrcImagePerlinProc::paramColor1);
    EXPECT_EQ(255.0, v.x);
    EXPECT_EQ(13.0, v.y);
    EXPECT_EQ(0.0, v.z);

    // The size rule: 16384 × 16384 × 2 is refused.
    auto pHuge = Make<K3DRsrcImagePerlinProc>(L"perlin_image",
                                              Opt(L"width", L"16384") + Opt(L"height", L"16384") + Opt(L"depth", L"2"));
    EXPECT_EQ(1, Run(*pHuge, result));
    EXPECT_EQ(nullptr, result);
    // The same rule over the frames, scaled down: three slices where two fit.
    k3dSetProcedureImageLimits(64, 2 * 64 * 64);
    auto pSlices = Make<K3DRsrcImagePerlinProc>(L"perlin_image",
                                                Opt(L"width", L"64") + Opt(L"height", L"64") + Opt(L"depth", L"3"));
    EXPECT_EQ(1, Run(*pSlices, result));
    EXPECT_EQ(nullptr, result);
}

// A level range of zero and zero-wide colour segments give NaN steps; the
// colour stays defined where the saturation puts it.
TEST_F(ResourceProcedures, PerlinNaNStepsGiveDefinedColours)
{
    K3DPerlinNoiseParam param = {1, 0.5, 0.5, {0xFF000000u, 0xFF555555u, 0xFFAAAAAAu, 0xFFFFFFFFu}, 1.0f / 3, 2.0f / 3};
    // fade(0.5) is 0.5 exactly: 0 × ∞ in the third segment, u taken as 0.
    EXPECT_EQ(0xFFAAAAAAu, K3DPerlinNoise::MapValue(param, 0.5f));
    // Away from the level there is no doubt: a value above the zero-wide range gives the last
    // colour and one below gives the first, so the range acts as a hard threshold at 0.5.
    EXPECT_EQ(0xFFFFFFFFu, K3DPerlinNoise::MapValue(param, 0.9f));
    EXPECT_EQ(0xFF000000u, K3DPerlinNoise::MapValue(param, 0.1f));
    // Positions 1 and 1: the value 1 meets 0 / 0 in the last segment.
    param = {1, 0.0, 1.0, {0xFF000000u, 0xFF555555u, 0xFFAAAAAAu, 0xFFFFFFFFu}, 1.0f, 1.0f};
    EXPECT_EQ(0xFFAAAAAAu, K3DPerlinNoise::MapValue(param, 1.0f));
    // With both positions at 1 the first segment spans the whole range, so 0 still begins at the
    // first colour and only the upper end meets the empty segments.
    EXPECT_EQ(0xFF000000u, K3DPerlinNoise::MapValue(param, 0.0f));
}

// Composition baker ---------------------------------------------------------------------

namespace {

// The least that can be baked by the recorder: one composition with an empty space. Its id is what
// ref_composition names in the tests below.
const wchar_t kBakeDocument[] =
    L"<scene><compositions><composition id=\"boxes\" total_frames=\"10\" frames_per_sec=\"60\" frame_scale=\"1\">"
    L"<space id=\"\"/></composition></compositions></scene>";

} // namespace

TEST_F(ResourceProcedures, BakerPassesItsFlagsAndPlacementAndRetries)
{
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(kBakeDocument, &document));
    ASSERT_EQ(0, m_composer->ReadXML(&document, nullptr));
    auto pBaker = Make<K3DResourceCompositionBakerProc>(L"comp_baker", Opt(L"ref_composition", L"boxes"));
    ASSERT_NE(nullptr, pBaker);
    std::unique_ptr<NSLObject> result;
    g_nBakeAnswer = 1;
    // A failed bake is reported as 5 and not passed on as the baker's own 1, which tells the
    // composer to try again later. The attempts are counted in the procedure, so the same object
    // has to be used for the retry.
    EXPECT_EQ(5, Run(*pBaker, result));
    EXPECT_EQ(nullptr, g_lastComposition.GetReference());
    EXPECT_EQ(5, Run(*pBaker, result));
    EXPECT_EQ(2, pBaker->GetAttemptCount());
    g_nBakeAnswer = 0;
    EXPECT_EQ(0, Run(*pBaker, result));
    // The instance goes after each attempt, failed or not.
    EXPECT_EQ(nullptr, g_lastComposition.GetReference());
    EXPECT_NE(nullptr, result ? KSystem::TypedCast<K3DModelBuffer>(result.get()) : nullptr);
    // The success ended the series, and a further run starts a new one. The baker does not refuse
    // a second run as the atlas does; it leaves no changed sources behind.
    EXPECT_EQ(0, Run(*pBaker, result));
    ASSERT_EQ(4u, g_bakes.size());
    // One value per call. The first attempt has 0x1000 set and the retries leave it out: 0x12D4
    // becomes 0x2D4. After the success of the third call the fourth begins afresh with the bit
    // set.
    const uint32_t kFlags[] = {0x12D4, 0x2D4, 0x2D4, 0x12D4};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(kFlags[i], g_bakes[i].nFlags) << i;
        EXPECT_EQ(L"boxes", g_bakes[i].strName);
        EXPECT_EQ(m_composer->FindCompositionInfo(L"boxes", false), g_bakes[i].pInfo);
    }

    // Every flag's bit, each on its own against the defaults.
    const struct
    {
        // The parameter's index, set to a value that differs from its default. Setting 8 to false,
        // for instance, takes 0x80 away: 0x12D4 becomes 0x1254. Parameter 12 works the other way
        // round, as true removes a bit, 0x200, and gives 0x10D4.
        int nParameter;
        bool fValue;
        uint32_t nFlags;
    } kBits[] = {
        {4, true, 0x112D4}, {5, true, 0x212D4},  {6, false, 0x12D0}, {7, true, 0x16D4},  {8, false, 0x1254},
        {9, false, 0x12C4}, {10, false, 0x1294}, {11, true, 0x12F4}, {12, true, 0x10D4},
    };
    for (const auto &bit : kBits)
    {
        // A new procedure for every bit, so that neither the flag of the round before nor its
        // attempt count can change the result.
        auto pFlagged = Make<K3DResourceCompositionBakerProc>(L"comp_baker", Opt(L"ref_composition", L"boxes"));
        pFlagged->SetParameterBool(bit.nParameter, bit.fValue);
        g_bakes.clear();
        EXPECT_EQ(0, Run(*pFlagged, result));
        ASSERT_EQ(1u, g_bakes.size());
        EXPECT_EQ(bit.nFlags, g_bakes[0].nFlags) << bit.nParameter;
    }

    // centre (1, 0, 0), zoom 2: M = diag(2, 2, 2), T = (-2, 0, 0).
    auto pPlaced = Make<K3DResourceCompositionBakerProc>(
        L"comp_baker", Opt(L"ref_composition", L"boxes") + Opt(L"zoom", L"2 2 2") + Opt(L"center", L"1 0 0"));
    g_bakes.clear();
    ASSERT_EQ(0, Run(*pPlaced, result));
    ASSERT_EQ(1u, g_bakes.size());
    // Refers into g_bakes and stays valid only until the vector is cleared or grows, so no further
    // bake may come before the last use.
    const K3DMatrix &m = g_bakes[0].matTransform;
    EXPECT_EQ(2.0, m.m00);
    EXPECT_EQ(2.0, m.m11);
    EXPECT_EQ(2.0, m.m22);
    EXPECT_EQ(0.0, m.m01 + m.m02 + m.m10 + m.m12 + m.m20 + m.m21);
    EXPECT_EQ(-2.0, g_bakes[0].vOffset.x);
    EXPECT_EQ(0.0, g_bakes[0].vOffset.y);
    EXPECT_EQ(0.0, g_bakes[0].vOffset.z);
    // Two points show that scaling comes before the offset. The centre, 1, goes to 2 * 1 - 2 = 0
    // and so lands at the origin, and 2 goes to 2 * 2 - 2 = 2.
    for (const auto &p : {std::pair<double, double>{1.0, 0.0}, std::pair<double, double>{2.0, 2.0}})
    {
        K3DVector v(p.first, 0.0, 0.0);
        m.TransformVector(v);
        EXPECT_EQ(p.second, v.x + g_bakes[0].vOffset.x) << p.first;
    }
}

TEST_F(ResourceProcedures, BakerFailsWithoutComposerCompositionOrBaker)
{
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(kBakeDocument, &document));
    ASSERT_EQ(0, m_composer->ReadXML(&document, nullptr));
    std::unique_ptr<NSLObject> result;
    auto pUnknown = Make<K3DResourceCompositionBakerProc>(L"comp_baker", Opt(L"ref_composition", L"absent"));
    EXPECT_EQ(1, Run(*pUnknown, result));
    // Built directly and not through Make, which would attach the composer. The name is a valid
    // one, set by index 0, so the missing composer is the sole cause of the failure.
    std::unique_ptr<K3DResourceCompositionBakerProc> pDetached(new K3DResourceCompositionBakerProc);
    pDetached->SetParameterString(0, L"boxes");
    EXPECT_EQ(1, Run(*pDetached, result));
    // Both failures must be found before the baker is called. They give 1 and not 5, as trying
    // again would not supply a composition or a composer.
    EXPECT_TRUE(g_bakes.empty());
    // The option list: the document's compositions.
    KSystem::KObjectArray<KSystem::KString> names;
    auto pListed = Make<K3DResourceCompositionBakerProc>(L"comp_baker");
    EXPECT_TRUE(pListed->GetParameterOptions(0, names));
    ASSERT_EQ(1u, names.GetLength());
    EXPECT_TRUE(*names.GetAt(0) == L"boxes");
    // Only the reference parameter has a list to choose from; the answer false tells a caller that
    // the value at index 1 is free.
    EXPECT_FALSE(pListed->GetParameterOptions(1, names));
    // The setting is static, and TearDown puts the original baker back after this test too.
    K3DResourceCompositionBakerProc::SetBaker(nullptr);
    auto pNoBaker = Make<K3DResourceCompositionBakerProc>(L"comp_baker", Opt(L"ref_composition", L"boxes"));
    EXPECT_EQ(1, Run(*pNoBaker, result));
}

// With the mesh editor area's baker (the default): a plane made by a mesh
// buffer item's generator is baked into the model, and the placement
// options move every vertex p to M p + T (centre (1, 0, 0), zoom 2: 2 p -
// (2, 0, 0)).
TEST_F(ResourceProcedures, TheDefaultBakerBuildsTheCompositionsMeshes)
{
    // SetUp has installed the recorder, so the baker that was there before is put back for this
    // test. TearDown sets the same one again, which does no harm.
    K3DResourceCompositionBakerProc::SetBaker(m_pfnOldBaker);
    ASSERT_NE(nullptr, K3DResourceCompositionBakerProc::GetBaker());
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(L"<scene><compositions><composition id=\"plane\" total_frames=\"10\" "
                                    L"frames_per_sec=\"60\" frame_scale=\"1\"><space id=\"\"><children>"
                                    L"<mesh_buffer id=\"m\"><controllers><simple_mesh_builder id=\"g\">"
                                    L"<shape_type value=\"plane\"/><horz_div value=\"3\"/><vert_div value=\"2\"/>"
                                    L"</simple_mesh_builder></controllers></mesh_buffer></children></space>"
                                    L"</composition></compositions></scene>",
                                    &document));
    ASSERT_EQ(0, m_composer->ReadXML(&document, nullptr));
    std::unique_ptr<NSLObject> plain, placed;
    // Both models are baked from the same composition with without_bone set, so the placement
    // options are the one difference between them.
    auto pPlain = Make<K3DResourceCompositionBakerProc>(L"comp_baker", Opt(L"ref_composition", L"plane") +
                                                                           Opt(L"without_bone", L"true"));
    ASSERT_EQ(0, Run(*pPlain, plain));
    auto pPlaced = Make<K3DResourceCompositionBakerProc>(
        L"comp_baker", Opt(L"ref_composition", L"plane") + Opt(L"without_bone", L"true") + Opt(L"center", L"1 0 0") +
                           Opt(L"zoom", L"2 2 2"));
    ASSERT_EQ(0, Run(*pPlaced, placed));
    K3DModelBuffer *pPlainModel = plain ? KSystem::TypedCast<K3DModelBuffer>(plain.get()) : nullptr;
    K3DModelBuffer *pPlacedModel = placed ? KSystem::TypedCast<K3DModelBuffer>(placed.get()) : nullptr;
    ASSERT_NE(nullptr, pPlainModel);
    ASSERT_NE(nullptr, pPlacedModel);
    ASSERT_GT(pPlainModel->GetMeshCount(), 0u);
    // The loop below would pass without a single comparison if both models were empty, so the
    // counts are checked first.
    ASSERT_GT(pPlainModel->GetVertexCount(), 0u);
    ASSERT_EQ(pPlainModel->GetVertexCount(), pPlacedModel->GetVertexCount());
    for (uint32_t i = 0; i < pPlainModel->GetVertexCount(); ++i)
    {
        // Vertices are paired by index, which relies on both bakes of the same composition giving
        // them in the same order.
        const K3DFloatVector4 &p = *pPlainModel->GetVertexAt(i), &q = *pPlacedModel->GetVertexAt(i);
        // The vertices are stored as floats, hence the tolerance. A vertex at x = 0.5 has to
        // appear at 2 * 0.5 - 2 = -1.
        EXPECT_NEAR(2.0 * p.x - 2.0, q.x, 1e-5) << i;
        EXPECT_NEAR(2.0 * p.y, q.y, 1e-5) << i;
        EXPECT_NEAR(2.0 * p.z, q.z, 1e-5) << i;
    }
}

// The guard: a record that is no longer pending runs its procedure no more.
TEST_F(ResourceProcedures, ADoneRecordDoesNotRunItsProcedureAgain)
{
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(kBakeDocument, &document));
    ASSERT_EQ(0, m_composer->ReadXML(&document, nullptr));
    ASSERT_EQ(0, m_composer->AddProcedureAsset(
                     L"baked",
                     Make<K3DResourceCompositionBakerProc>(L"comp_baker", Opt(L"ref_composition", L"boxes")).release(),
                     L"model", L"", nullptr));
    // The composer has run the procedure while adding it, and one successful bake has finished the
    // record.
    ASSERT_EQ(1u, g_bakes.size());
    SC::ResourceContainer *pRecord = Assets().FindRecord(L"baked");
    ASSERT_NE(nullptr, pRecord);
    EXPECT_FALSE(pRecord->IsPending());
    EXPECT_NE(nullptr, Assets().GetModel(L"baked"));
    // For a finished record both calls answer true without running anything, so a caller may ask
    // again freely. The unchanged count of bakes shows that the baker, which would accept another
    // run, was not reached.
    EXPECT_TRUE(pRecord->RunProcedure(&Assets()));
    EXPECT_TRUE(pRecord->TryRunProcedure(&Assets()));
    EXPECT_EQ(1u, g_bakes.size());
}

// A composition of an imported document is found, listed and baked from the
// imported composer's settings.
TEST_F(ResourceProcedures, BakerFindsACompositionOfAnImportedDocument)
{
    wchar_t wszTemp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, wszTemp);
    // The process id in the name keeps test processes that run at the same time from writing to
    // each other's file.
    const std::wstring strPath =
        std::wstring(wszTemp) + L"nolvix_res_import_" + std::to_wstring(::GetCurrentProcessId()) + L".xml";
    {
        const char kText[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scene><compositions><composition "
                             "id=\"far\" total_frames=\"4\" frames_per_sec=\"60\" frame_scale=\"1\"><space "
                             "id=\"\"/></composition></compositions></scene>\n";
        FILE *pFile = _wfopen(strPath.c_str(), L"wb");
        ASSERT_NE(nullptr, pFile);
        // One less than sizeof, because the array also holds the terminating zero, which has no
        // place in an XML file. The file is opened in binary mode so that the line ends are
        // written as they stand.
        fwrite(kText, 1, sizeof(kText) - 1, pFile);
        fclose(pFile);
    }
    ASSERT_EQ(0, m_composer->Import(strPath.c_str()));
    ASSERT_EQ(1u, m_composer->GetImportCount());
    SC *pImported = m_composer->GetImport(0)->GetComposer();
    ASSERT_NE(nullptr, pImported);
    auto pBaker = Make<K3DResourceCompositionBakerProc>(L"comp_baker", Opt(L"ref_composition", L"far"));
    KSystem::KObjectArray<KSystem::KString> names;
    EXPECT_TRUE(pBaker->GetParameterOptions(0, names));
    // The main document has no composition of its own, so the single name in the list must come
    // from the import.
    ASSERT_EQ(1u, names.GetLength());
    EXPECT_TRUE(*names.GetAt(0) == L"far");
    std::unique_ptr<NSLObject> result;
    EXPECT_EQ(0, Run(*pBaker, result));
    ASSERT_EQ(1u, g_bakes.size());
    // The address is compared with the record in the imported composer: the bake has to use that
    // document's settings and not a copy made in the main one.
    EXPECT_EQ(pImported->FindCompositionInfo(L"far", false), g_bakes[0].pInfo);
    // Released from the outside in: first the model, then the procedure, which is attached to the
    // composer, and then the composer together with its import. The file is deleted last, and
    // TearDown does not need the composer.
    result.reset();
    pBaker.reset();
    m_composer.reset();
    ::DeleteFileW(strPath.c_str());
}
