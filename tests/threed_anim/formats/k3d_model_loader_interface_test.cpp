// The model format table through the loader factory, and the saver choice.
#include "threed/formats/k3d_model_loader_interface.h"
#include "threed/formats/k3d_model_saver_interface.h"

#include <gtest/gtest.h>
#include <memory>

using namespace KovaraGL;

namespace {

// The fakes never touch the model they are handed.
K3DModelBuffer &NoModel()
{
    // No K3DModelBuffer is constructed here; the bytes only give the reference something to bind
    // to. A fake that starts to use its model needs a real one.
    alignas(8) static char s_bytes[8];
    return *reinterpret_cast<K3DModelBuffer *>(s_bytes);
}

// Loaders that tell which index made them.
template <int N> class FakeLoader : public K3DModelLoaderInterface
{
public:
    // The result code is borrowed to carry N, so the index comes back through the interface alone,
    // without a cast to the fake's type.
    int LoadModel(K3DModelBuffer &, KSystem::KFileInterface *) override { return N; }
    static K3DModelLoaderInterface *Create() { return new FakeLoader<N>; }
};

template <int N> class FakeSaver : public K3DModelSaverInterface
{
public:
    int SaveModel(KSystem::KFileInterface *, K3DModelBuffer &) override { return N; }
    static K3DModelSaverInterface *Create() { return new FakeSaver<N>; }
};

// The loader's index, -1 for none.
int IndexOf(K3DModelLoaderInterface *pLoader)
{
    // Takes ownership, so the loader a factory call returned is deleted on leaving; null is
    // allowed and becomes -1.
    std::unique_ptr<K3DModelLoaderInterface> loader(pLoader);
    return loader != nullptr ? loader->LoadModel(NoModel(), nullptr) : -1;
}

// Installs the fakes for the test's run and puts the previous hooks back.
class FactoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The place in this array is the table index. SetLoaderCreator hands back the hook it
        // replaces, so installing and saving are one step.
        const K3DModelLoaderInterface::LoaderCreator fakes[] = {FakeLoader<0>::Create, FakeLoader<1>::Create,
                                                                FakeLoader<2>::Create, FakeLoader<3>::Create};
        for (int i = 0; i < 4; ++i)
            m_previous[i] = K3DModelLoaderInterface::SetLoaderCreator(i, fakes[i]);
        m_previousSavers[0] = K3DModelSaverInterface::SetSaverCreator(false, FakeSaver<10>::Create);
        m_previousSavers[1] = K3DModelSaverInterface::SetSaverCreator(true, FakeSaver<11>::Create);
    }
    void TearDown() override
    {
        // The hooks outlive the fixture: left in place, the fakes would be handed to a later test
        // in the same process that asks the factory for a real loader.
        for (int i = 0; i < 4; ++i)
            K3DModelLoaderInterface::SetLoaderCreator(i, m_previous[i]);
        K3DModelSaverInterface::SetSaverCreator(false, m_previousSavers[0]);
        K3DModelSaverInterface::SetSaverCreator(true, m_previousSavers[1]);
    }
    K3DModelLoaderInterface::LoaderCreator m_previous[4] = {};
    K3DModelSaverInterface::SaverCreator m_previousSavers[2] = {};
};

TEST_F(FactoryTest, LoaderChoice)
{
    // Each text is tried in three ways, so a row also shows what must not match. An extension has
    // to match whole, in either case. A path counts only the dot after its last separator:
    // "dir.mdf/model.MDFX" gives 0 from MDFX, not 2 from the folder, and "dir.v1\model" has no
    // extension.
    const struct
    {
        const wchar_t *pwszText;
        // As an extension, as a path, as a MIME type.
        int nExtension, nPath, nMIME;
    } cases[] = {
        {L"MDFX", 0, -1, -1},
        {L"Mdfx", 0, -1, -1},
        {L"mdfx", 0, -1, -1},
        {L"xmlmdf", 1, -1, -1},
        {L"mdf", 2, -1, -1},
        {L"glb", 3, -1, -1},
        {L"GLB", 3, -1, -1},
        {L"Vrm", 3, -1, -1},
        {L"gltf", -1, -1, -1},
        {L"", -1, -1, -1},
        {L"a.b.vrm", -1, 3, -1},
        {L"dir.v1\\model", -1, -1, -1},
        {L"dir/model.", -1, -1, -1},
        {L"dir.mdf/model.MDFX", -1, 0, -1},
        {L"MODLE/GLTF+BINARY", -1, -1, 3},
        {L"model/gltf+binary", -1, -1, -1},
        {L"Application/X-MDF", -1, -1, 2},
    };
    for (const auto &c : cases)
    {
        // The cast makes the message show an address, as a narrow stream does not print wide text.
        EXPECT_EQ(IndexOf(K3DModelLoaderInterface::CreateLoaderFromExtension(c.pwszText)), c.nExtension)
            << (const void *)c.pwszText;
        EXPECT_EQ(IndexOf(K3DModelLoaderInterface::CreateLoaderForPath(c.pwszText)), c.nPath)
            << (const void *)c.pwszText;
        EXPECT_EQ(IndexOf(K3DModelLoaderInterface::CreateLoaderFromMIMEType(c.pwszText)), c.nMIME);
    }
    EXPECT_EQ(IndexOf(K3DModelLoaderInterface::CreateLoaderFromMIMEType(nullptr)), -1);
    // The table runs from 0 to 3, so 4 and -1 are the nearest indices outside it.
    EXPECT_EQ(IndexOf(K3DModelLoaderInterface::CreateLoader(4)), -1);
    EXPECT_EQ(IndexOf(K3DModelLoaderInterface::CreateLoader(-1)), -1);
    // The hook answers the one it replaces.
    EXPECT_EQ(K3DModelLoaderInterface::SetLoaderCreator(2, FakeLoader<7>::Create), FakeLoader<2>::Create);
    // The extension still leads to index 2, but the loader made there now answers 7. TearDown
    // undoes this too, since m_previous was filled before the test body ran.
    EXPECT_EQ(IndexOf(K3DModelLoaderInterface::CreateLoaderFromExtension(L"mdf")), 7);
    EXPECT_EQ(K3DModelLoaderInterface::SetLoaderCreator(4, FakeLoader<7>::Create), nullptr);
}

TEST_F(FactoryTest, SaverChoice)
{
    // Only the XML type selects the saver of the true slot; null and unmatched types fall to the
    // false slot. The text is compared whole and untrimmed, so a trailing blank is enough to give
    // 10.
    const struct
    {
        const wchar_t *pwszType;
        int nSaver;
    } cases[] = {{L"application/x-mdf", 10},
                 {L"application/x-mdfx", 10},
                 {nullptr, 10},
                 {L"APPLICATION/X-XMLMDF", 11},
                 {L"application/x-xmlmdf ", 10}};
    for (const auto &c : cases)
    {
        std::unique_ptr<K3DModelSaverInterface> saver(K3DModelSaverInterface::CreateSaverFromMIMEType(c.pwszType));
        ASSERT_NE(saver, nullptr);
        EXPECT_EQ(saver->SaveModel(nullptr, NoModel()), c.nSaver);
        // The fake does not override SetImageFormat, so -1 is the interface's own default answer.
        EXPECT_EQ(saver->SetImageFormat(L"image/png", L".png", nullptr), -1);
    }
    // Case is ignored, and a type outside the known ones, null included, gets .qdi.
    const struct
    {
        const wchar_t *pwszType, *pwszExtension;
    } images[] = {{L"image/png", L".png"},
                  {L"image/jpg", L".jpg"},
                  {L"image/JPEG", L".jpg"},
                  {L"image/bmp", L".qdi"},
                  {nullptr, L".qdi"}};
    for (const auto &c : images)
        EXPECT_STREQ(K3DModelSaverInterface::ImageExtensionForMIMEType(c.pwszType), c.pwszExtension);
}

} // namespace
