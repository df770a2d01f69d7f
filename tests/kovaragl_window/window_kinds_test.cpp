// The software-view window and the engine window: the producer's creation
// hook and the kind answers, their own classes first and then the wrapping
// object's.
#include "tests/kovaragl_window/fake_view_producer.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"

#include <gtest/gtest.h>

using namespace KovaraGL;

namespace {

// A wrapper class that the window does not know.
class Wrapper : public NSLObject
{
    // The macro pair gives Wrapper its own m_RuntimeClass, the object whose address the kind
    // queries take.
    NSL_DECLARE_RUNTIME_CLASS(Wrapper)
};

NSL_IMPLEMENT_RUNTIME_CLASS(Wrapper, NSLObject)

int g_nProducersMade = 0;

KGLWindowViewProducer *MakeFakeProducer()
{
    ++g_nProducersMade;
    return new FakeViewProducer;
}

} // namespace

TEST(WindowKinds, ProducerComesFromTheHook)
{
    // The factory is shared by the whole process, so this test needs it to be unset on entry.
    ASSERT_EQ(KGLGenericWindowQVX3View::GetProducerFactory(), nullptr);
    {
        // Without a hook the window has no producer (and paints nothing).
        KGLWindow window;
        EXPECT_EQ(window.GetViewProducer(), nullptr);
    }
    // The setter returns the factory it replaces: null here, and MakeFakeProducer when the hook is
    // taken out below.
    EXPECT_EQ(KGLGenericWindowQVX3View::SetProducerFactory(&MakeFakeProducer), nullptr);
    {
        KGLWindow window;
        KGLGenericWindowQVX3View view;
        EXPECT_NE(window.GetViewProducer(), nullptr);
        EXPECT_NE(view.GetViewProducer(), nullptr);
        // One producer for each of the two window objects; the earlier window without a hook added
        // nothing to the count.
        EXPECT_EQ(g_nProducersMade, 2);
    }
    // Removed after the inner scope has destroyed both windows, so later tests start without a
    // hook.
    EXPECT_EQ(KGLGenericWindowQVX3View::SetProducerFactory(nullptr), &MakeFakeProducer);
}

TEST(WindowKinds, OwnClassesThenTheWrappingObject)
{
    KGLGenericWindowQVX3View view;
    KGLWindow window;
    EXPECT_STREQ(view.GetClassName(), "KovaraGL::KGLGenericWindowQVX3View");
    EXPECT_STREQ(window.GetClassName(), "KovaraGL::KGLWindow");
    // The classes common to both window types, from the software-view window down to the root.
    // Each must be recognised without any wrapping object set.
    const NSLRuntimeClass *const shared[] = {&KGLGenericWindowQVX3View::m_RuntimeClass,
                                             &KGLGenericWindow::m_RuntimeClass, &KGLAbstractWindow::m_RuntimeClass,
                                             &KSystem::KObject::m_RuntimeClass, &NSLObject::m_RuntimeClass};
    for (const NSLRuntimeClass *pClass : shared)
    {
        SCOPED_TRACE(pClass->m_pszClassName);
        EXPECT_TRUE(view.IsKindOf(pClass));
        EXPECT_TRUE(window.IsKindOf(pClass));
        EXPECT_NE(view.DynamicCast(pClass), nullptr);
        EXPECT_NE(window.DynamicCast(pClass), nullptr);
    }
    // Kinship runs one way: the engine window is also a software-view window, but not the reverse.
    EXPECT_FALSE(view.IsKindOf(&KGLWindow::m_RuntimeClass));
    EXPECT_EQ(view.DynamicCast(&KGLWindow::m_RuntimeClass), nullptr);
    EXPECT_TRUE(window.IsKindOf(&KGLWindow::m_RuntimeClass));
    EXPECT_EQ(window.DynamicCast(&KGLWindow::m_RuntimeClass), static_cast<void *>(&window));

    // Beyond its own classes the window asks its wrapper, never itself.
    Wrapper wrapper;
    EXPECT_FALSE(window.IsKindOf(&Wrapper::m_RuntimeClass));
    window.SetOuterObject(&wrapper);
    EXPECT_TRUE(window.IsKindOf(&Wrapper::m_RuntimeClass));
    // The cast gives the wrapper's address, not the window's, because the wrapper is the object
    // that has the requested class.
    EXPECT_EQ(window.DynamicCast(&Wrapper::m_RuntimeClass), static_cast<void *>(&wrapper));
    view.SetOuterObject(&wrapper);
    EXPECT_TRUE(view.IsKindOf(&Wrapper::m_RuntimeClass));
    // Making the window its own outer object also replaces the wrapper, so the Wrapper class is
    // unknown again. Forwarding the question to itself would recurse without end, so the query has
    // to stop and answer no.
    window.SetOuterObject(static_cast<KSystem::KObject *>(&window));
    EXPECT_FALSE(window.IsKindOf(&Wrapper::m_RuntimeClass));
    EXPECT_EQ(window.DynamicCast(&Wrapper::m_RuntimeClass), nullptr);
    EXPECT_EQ(window.DynamicCast(&KGLWindowViewProducer::m_RuntimeClass), nullptr);
}
