// Engine images handed to scripts: an owning wrapper deletes its image with
// its last reference, a borrowing one leaves it to the engine, and both
// hand the image back.
#include "common/kovaragl/kgl_image_object.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <gtest/gtest.h>

namespace ClassLibTest {
namespace {

using namespace Velnor;

// Counts image deletions to show who owns an engine image once a script object wraps it. The test
// starts a machine with its classes, wraps a fresh image in an owning and then a borrowing
// wrapper, releases the wrapper and reads the counter. The counter is outside the image, so it can
// still be read after the deletion, and it must outlive the image.
class CountedImage : public KovaraGL::KGLImage
{
public:
    explicit CountedImage(int *pnDeleted) : m_pnDeleted(pnDeleted) {}
    ~CountedImage() override { ++*m_pnDeleted; }

private:
    int *m_pnDeleted;
};

TEST(ImageWrapTest, OwningAndBorrowingWrappers)
{
    vnInstallClassLibraryHook();
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    VNContext *pContext = new VNContext(pMachine);
    struct Case
    {
        bool bOwned;
        int nDeletedAfterRelease;
    };
    for (const Case &c : {Case{true, 1}, Case{false, 0}})
    {
        int nDeleted = 0;
        CountedImage *pImage = new CountedImage(&nDeleted);
        VNObject *pWrapper = c.bOwned ? VNImageClass::NewImageObject(pContext, pImage)
                                      : VNImageClass::NewImageReference(pContext, pImage);
        ASSERT_NE(nullptr, pWrapper) << c.bOwned;
        EXPECT_EQ(pImage, VNImageClass::GetImageObject(pWrapper)) << c.bOwned;
        // This drops the wrapper's last reference: the owning one takes the image along (count 1),
        // the borrowing one leaves it (count 0).
        pContext->ReleaseObject(pWrapper);
        EXPECT_EQ(c.nDeletedAfterRelease, nDeleted) << c.bOwned;
        // The borrowed image still belongs to the test; deleting an owned one here would delete it
        // twice.
        if (!c.bOwned)
            delete pImage;
    }
    EXPECT_EQ(nullptr, VNImageClass::NewImageObject(pContext, nullptr));
    EXPECT_EQ(nullptr, VNImageClass::GetImageObject(nullptr));
    // The context goes first, while its machine still exists.
    delete pContext;
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
}

} // namespace
} // namespace ClassLibTest
