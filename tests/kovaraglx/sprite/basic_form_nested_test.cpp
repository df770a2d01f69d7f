// The basic form's sub-form and sprite items: scrolling by position, wheel,
// drag and track bar; routing into the child form and to hosted sprites;
// commands and capture through the stub sprite; buffers and the masked
// render; item paths and the walk to the window sprite.
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "tests/kovaraglx/sprite/basic_form_test_support.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "threed/model/k3d_render_context.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FormHostSprite;
using kglx_test::FormSolidImage;
using kglx_test::ItemRecorder;
typedef KGLBasicForm::Point Point;
typedef KGLBasicForm::SubForm SubForm;

namespace {

// A sub-form of a child form w x h, buffered at bw x bh and scrollable.
SubForm *MakeScroller(int32_t w, int32_t h, int32_t bw, int32_t bh, const SubForm::Margins &margins)
{
    auto *pSub = new SubForm;
    auto *pChild = new KGLBasicForm;
    pChild->SetFormRect(KGLImageRect(0, 0, w, h));
    pSub->SetChildForm(pChild);
    EXPECT_EQ(pSub->CreateBuffer(bw, bh, 0), 0);
    pSub->SetMargins(margins);
    pSub->EnableScroll(true);
    return pSub;
}

// A sprite that is hit everywhere and logs its button events.
class ButtonLogSprite : public KGLSprite
{
public:
    bool IsHitPoint(double, double) override { return true; }
    bool OnButtonDown(double x, double y, uint64_t nFlags) override
    {
        m_log.push_back("down " + std::to_string(std::lround(x)) + "," + std::to_string(std::lround(y)) + " " +
                        std::to_string(nFlags));
        return true;
    }
    bool OnButtonUp(double, double, uint64_t nFlags) override
    {
        m_log.push_back("up " + std::to_string(nFlags));
        return true;
    }
    std::vector<std::string> m_log;
};

// A host sprite that records what reaches its OnCommand.
class CommandHostSprite : public KGLSprite
{
public:
    bool OnCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t, int32_t) override
    {
        m_commands.push_back(std::wstring(pwszCommand) + L" " + std::to_wstring(nParam) + L" " +
                             std::to_wstring(nCode));
        return true;
    }
    std::vector<std::wstring> m_commands;
};

// A renderer that keeps the vertices and indices of the triangle lists.
class TriangleRecorder : public kglx_test::SpriteTestRenderer
{
public:
    int32_t AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices,
                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                   const K2DFloatVector *pvUV, const Color3D *pColor, const uint32_t *pIndices) override
    {
        m_pMaterial = pMaterial;
        m_nTriangles = nTriangles;
        m_vertices.assign(pvVertex, pvVertex + nVertices);
        m_normals.assign(pvNormal, pvNormal + nVertices);
        m_uv.assign(pvUV, pvUV + nVertices);
        m_indices.assign(pIndices, pIndices + 3 * nTriangles);
        return SpriteTestRenderer::AddIndexedTriangleList(pMaterial, nFlags, nTriangles, nVertices, pvVertex, pvNormal,
                                                          pvUV, pColor, pIndices);
    }
    int Count(const char *pszName) const
    {
        int n = 0;
        for (const std::string &call : m_calls)
            if (call.rfind(std::string(pszName) + "(", 0) == 0)
                ++n;
        return n;
    }
    K3DMaterial *m_pMaterial = nullptr;
    uint32_t m_nTriangles = 0;
    std::vector<K3DFloatVector4> m_vertices, m_normals;
    std::vector<K2DFloatVector> m_uv;
    std::vector<uint32_t> m_indices;
};

} // namespace

TEST(BasicFormSubForm, ScrollLimitsWheelAndClamping)
{
    // 500 high with margins 10 and 10 in a 200-high buffer: 0 to 320.
    std::unique_ptr<SubForm> pSub(MakeScroller(100, 500, 100, 200, SubForm::Margins{0, 10, 0, 10}));
    ASSERT_TRUE(pSub->IsScrolling());
    struct Case
    {
        Point request;
        float y;
    } cases[] = {{{0, 100}, 100}, {{0, 320}, 320}, {{0, 1000}, 320}, {{0, -5}, 0}, {{50, 40}, 40}};
    for (const Case &c : cases)
    {
        pSub->SetScrollPosition(c.request, false);
        EXPECT_FLOAT_EQ(pSub->GetScrollPosition().y, c.y) << c.request.y;
        EXPECT_FLOAT_EQ(pSub->GetScrollPosition().x, 0.0f);
    }
    // A wheel delta of 1 adds 32, and clamps at the end.
    EXPECT_TRUE(pSub->OnMouseWheel(Point{5, 5}, 1.0f));
    EXPECT_FLOAT_EQ(pSub->GetScrollPosition().y, 72.0f);
    pSub->SetScrollPosition(Point{0, 310}, false);
    pSub->OnMouseWheel(Point{5, 5}, 1.0f);
    EXPECT_FLOAT_EQ(pSub->GetScrollPosition().y, 320.0f);

    // A child form smaller than the buffer: every position is 0.
    std::unique_ptr<SubForm> pSmall(MakeScroller(100, 150, 100, 200, SubForm::Margins{0, 10, 0, 10}));
    pSmall->SetScrollPosition(Point{0, 30}, false);
    EXPECT_FLOAT_EQ(pSmall->GetScrollPosition().y, 0.0f);
    pSmall->OnMouseWheel(Point{5, 5}, 3.0f);
    EXPECT_FLOAT_EQ(pSmall->GetScrollPosition().y, 0.0f);

    // Not buffered: no scrolling at all, the wheel is not handled.
    SubForm plain;
    plain.EnableScroll(true);
    EXPECT_FALSE(plain.IsScrolling());
    EXPECT_FALSE(plain.OnMouseWheel(Point{0, 0}, 1.0f));

    // A track bar's value reaches the axis only while scrolling, as unsigned.
    pSub->OnScroll(50);
    EXPECT_FLOAT_EQ(pSub->GetScrollPosition().y, 50.0f);
    pSub->OnScroll(-1);
    EXPECT_FLOAT_EQ(pSub->GetScrollPosition().y, 320.0f);
}

TEST(BasicFormSubForm, DragScrollsAndTheLinkedBarFollowsSilently)
{
    FormHostSprite host;
    KGLBasicForm form;
    form.SetHostSprite(&host);
    SubForm *pSub = MakeScroller(100, 500, 100, 200, SubForm::Margins{0, 10, 0, 10});
    pSub->SetPosition(Point{20, 30});
    auto *pBar = new KGLBasicForm::TrackBar;
    pSub->SetScrollBar(pBar);
    pBar->AddScrollListener(pSub);
    form.AddItem(pSub, L"sub");
    form.AddItem(pBar, L"bar");
    pSub->SetScrollPosition(Point{0, 100}, true);
    EXPECT_EQ(pBar->GetRange(), 320);
    EXPECT_EQ(pBar->GetValue(), 100);

    // The buffer area is hit while scrolling; a left press starts the drag.
    EXPECT_TRUE(form.OnButtonDown(Point{70, 80}, KGLBasicForm::buttonLeft));
    EXPECT_TRUE(pSub->IsDragging());
    EXPECT_EQ(form.GetCapturedItem(), pSub);
    EXPECT_EQ(host.m_nCaptures, 1);
    // 15 pixels down: the content follows the pointer.
    form.OnMouseMove(Point{70, 95});
    EXPECT_FLOAT_EQ(pSub->GetScrollPosition().y, 85.0f);
    EXPECT_EQ(pBar->GetValue(), 85);
    // Far down: not below 0.
    form.OnMouseMove(Point{70, 400});
    EXPECT_FLOAT_EQ(pSub->GetScrollPosition().y, 0.0f);
    EXPECT_EQ(pBar->GetValue(), 0);
    EXPECT_TRUE(form.OnButtonUp(Point{70, 400}, KGLBasicForm::buttonLeft));
    EXPECT_FALSE(pSub->IsDragging());
    EXPECT_EQ(form.GetCapturedItem(), nullptr);
    EXPECT_EQ(host.m_nReleases, 1);
    // The bar showed every position without a command.
    EXPECT_TRUE(host.m_commands.empty());

    // The bar's own change scrolls the sub-form through the listener.
    pBar->ChangeValue(200);
    EXPECT_FLOAT_EQ(pSub->GetScrollPosition().y, 200.0f);
    ASSERT_EQ(host.m_commands.size(), 1u);
    EXPECT_EQ(host.m_commands[0].strID, L"bar");
}

TEST(BasicFormSubForm, EventsReachChildItemsInTheirOwnCoordinates)
{
    std::vector<std::string> log;
    ItemRecorder recorder(&log, "inner");
    recorder.m_bHandleButtons = true;
    FormSolidImage picture(20, 10);
    KGLBasicForm form;
    SubForm *pSub = MakeScroller(100, 500, 100, 200, SubForm::Margins{5, 10, 0, 10});
    pSub->SetPosition(Point{100, 50});
    auto *pImage = new KGLBasicForm::Image;
    pImage->SetImage(&picture.image);
    pImage->SetHitEnabled(true);
    pImage->SetPosition(Point{20, 130});
    pImage->SetInteractive(&recorder);
    pSub->GetChildForm()->AddItem(pImage, L"button");
    form.AddItem(pSub, L"sub");
    pSub->SetScrollPosition(Point{0, 100}, false);

    // Form point -> item (100, 50) -> view + scroll 100 - margins (5, 10)
    // -> the image at (20, 130).
    Point local = {0, 0};
    EXPECT_EQ(form.HitItem(&local, Point{100 + 5 + 20 + 3, 50 + 10 + 130 - 100 + 4}), pImage);
    EXPECT_FLOAT_EQ(local.x, 3.0f);
    EXPECT_FLOAT_EQ(local.y, 4.0f);
    EXPECT_TRUE(form.OnButtonDown(Point{128, 94}, KGLBasicForm::buttonLeft));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "inner down 3,4 0");
    // The press went to the image, not to the sub-form's drag.
    EXPECT_FALSE(pSub->IsDragging());

    // A path through the sub-form finds the inner item.
    EXPECT_EQ(form.FindItem(L"sub\\button"), pImage);
    EXPECT_EQ(form.FindItem(L"sub\\missing"), nullptr);
    EXPECT_EQ(form.FindItem(L"button"), nullptr);
    EXPECT_EQ(form.FindItem(L"sub"), pSub);
}

TEST(BasicFormSpriteItem, ButtonsWheelAndHitsReachTheHostedSprite)
{
    KGLBasicForm form;
    auto *pItem = new KGLBasicForm::Sprite;
    auto *pSprite = new ButtonLogSprite;
    pItem->SetSprite(pSprite);
    pItem->SetPosition(Point{10, 20});
    form.AddItem(pItem, L"sprite");
    ASSERT_NE(pItem->GetStubSprite(), nullptr);
    EXPECT_EQ(pSprite->GetParent(), pItem->GetStubSprite());

    const struct
    {
        int32_t nButton;
        uint64_t nFlags;
    } buttons[] = {{KGLBasicForm::buttonLeft, 0},
                   {KGLBasicForm::buttonRight, 0x10000},
                   {KGLBasicForm::buttonMiddle, 0x20000},
                   {7, 0}};
    for (const auto &b : buttons)
    {
        pSprite->m_log.clear();
        EXPECT_TRUE(form.OnButtonDown(Point{13, 24}, b.nButton));
        ASSERT_EQ(pSprite->m_log.size(), 1u);
        EXPECT_EQ(pSprite->m_log[0], "down 3,4 " + std::to_string(b.nFlags));
        EXPECT_TRUE(form.OnButtonUp(Point{13, 24}, b.nButton));
        EXPECT_EQ(pSprite->m_log.back(), "up " + std::to_string(b.nFlags));
    }

    // A new sprite replaces (and deletes) the old one.
    auto *pOther = new KGLSprite;
    pItem->SetSprite(pOther);
    EXPECT_EQ(pItem->GetSprite(), pOther);
    EXPECT_EQ(pItem->GetStubSprite()->GetChildCount(), 1u);
    // A plain sprite without a rectangle is not hit.
    EXPECT_FALSE(pItem->IsHitAt(Point{13, 24}));
}

TEST(BasicFormSpriteItem, StubRelaysCommandsCaptureAndInvalidation)
{
    // Top form (hosted) > sub-form > child form > sprite item > message.
    CommandHostSprite host;
    KGLBasicForm form;
    form.SetHostSprite(&host);
    auto *pSub = new SubForm;
    auto *pChild = new KGLBasicForm;
    pSub->SetChildForm(pChild);
    form.AddItem(pSub, L"sub");
    auto *pItem = new KGLBasicForm::Sprite;
    auto *pMessage = new KGLSpriteMessage;
    pItem->SetSprite(pMessage);
    pChild->AddItem(pItem, L"text");

    EXPECT_TRUE(pMessage->NotifyCommand(L"link", 7, 9, 0, 0));
    ASSERT_EQ(host.m_commands.size(), 1u);
    EXPECT_EQ(host.m_commands[0], L"link 7 9");
    // With an ID the message puts it in front, unchanged from there on.
    pMessage->SetID(L"msg");
    EXPECT_TRUE(pMessage->NotifyCommand(L"go", 1, 2, 0, 0));
    EXPECT_EQ(host.m_commands.back(), L"msg\\go 1 2");

    // Capture goes through each form up to the top.
    pMessage->SetMouseCapture();
    EXPECT_EQ(pChild->GetCapturedItem(), pItem);
    EXPECT_EQ(form.GetCapturedItem(), pSub);
    pMessage->ReleaseMouseCapture();
    EXPECT_EQ(pChild->GetCapturedItem(), nullptr);
    EXPECT_EQ(form.GetCapturedItem(), nullptr);

    // Invalidation marks every form above for a redraw.
    pChild->ClearRedraw();
    form.ClearRedraw();
    pMessage->AddMessageText(L"abc");
    EXPECT_TRUE(pChild->NeedsRedraw());
    EXPECT_TRUE(form.NeedsRedraw());

    // Without any host sprite the stub's own NotifyCommand runs (no parent:
    // the focus, which there is none of).
    KGLBasicForm lone;
    auto *pLoneItem = new KGLBasicForm::Sprite;
    auto *pLoneSprite = new KGLSprite;
    pLoneItem->SetSprite(pLoneSprite);
    lone.AddItem(pLoneItem, L"x");
    EXPECT_FALSE(pLoneSprite->NotifyCommand(L"c", 0, 0, 0, 0));
}

TEST(BasicFormSubForm, MaskedBuffersMaterialAndTriangleList)
{
    FormSolidImage mask(64, 64, 0x80FFFFFF);
    SubForm sub;
    auto *pChild = new KGLBasicForm;
    pChild->SetFormRect(KGLImageRect(0, 0, 64, 64));
    sub.SetChildForm(pChild);
    EXPECT_EQ(sub.SetAlphaMask(nullptr), 3);
    EXPECT_FALSE(sub.IsBuffered());
    ASSERT_EQ(sub.SetAlphaMask(&mask.image), 0);
    EXPECT_TRUE(sub.IsBuffered());
    EXPECT_TRUE(sub.IsMasked());
    EXPECT_EQ(sub.GetFirstBuffer().GetWidth(), 64);
    EXPECT_EQ(sub.GetFirstBuffer().GetHeight(), 64);
    EXPECT_EQ(sub.GetSecondBuffer().GetWidth(), 64);
    EXPECT_EQ(sub.GetSecondBuffer().GetHeight(), 64);

    const K3DSurfaceAttribute &attribute = sub.GetMaterial().FaceAttribute();
    EXPECT_EQ((uint32_t)attribute.flagsShading, 0x801400u);
    EXPECT_EQ((uint32_t)(attribute.flagsShading >> 32), 256u);
    EXPECT_EQ(sub.GetMaterial().GetTexture(0), &sub.GetFirstBuffer());
    EXPECT_EQ(sub.GetMaterial().GetTextureType(0), textureMain);
    EXPECT_FLOAT_EQ(sub.GetMaterial().GetTextureApplication(0), 1.0f);
    EXPECT_EQ(sub.GetMaterial().GetTexture(1), &mask.image);
    EXPECT_EQ(sub.GetMaterial().GetTextureType(1), textureAlpha);
    EXPECT_FLOAT_EQ(sub.GetMaterial().GetTextureApplication(1), 1.0f);

    auto *pRecorder = new TriangleRecorder;
    ASSERT_NE(sub.GetRenderContext(), nullptr);
    sub.GetRenderContext()->AttachRenderer(pRecorder, true);
    pChild->Invalidate();
    KGLDrawImageParamList list;
    sub.Draw(list);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.GetImages()[0], &sub.GetSecondBuffer());
    EXPECT_FALSE(pChild->NeedsRedraw());

    // One quad over the second buffer, seen from (0, 0, -64).
    EXPECT_EQ(pRecorder->m_pMaterial, &sub.GetMaterial());
    ASSERT_EQ(pRecorder->m_vertices.size(), 4u);
    const float expected[4][2] = {{-32, -32}, {32, -32}, {-32, 32}, {32, 32}};
    const float uv[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FLOAT_EQ(pRecorder->m_vertices[i].x, expected[i][0]);
        EXPECT_FLOAT_EQ(pRecorder->m_vertices[i].y, expected[i][1]);
        EXPECT_FLOAT_EQ(pRecorder->m_vertices[i].z, 0.0f);
        EXPECT_FLOAT_EQ(pRecorder->m_normals[i].z, -1.0f);
        EXPECT_FLOAT_EQ(pRecorder->m_uv[i].x, uv[i][0]);
        EXPECT_FLOAT_EQ(pRecorder->m_uv[i].y, uv[i][1]);
    }
    EXPECT_EQ(pRecorder->m_indices, (std::vector<uint32_t>{0, 2, 3, 0, 3, 1}));
    EXPECT_FLOAT_EQ(pRecorder->m_vScreen.x, 32.0f);
    EXPECT_FLOAT_EQ(pRecorder->m_vScreen.y, 32.0f);
    EXPECT_FLOAT_EQ(pRecorder->m_vScreen.z, 64.0f);
    EXPECT_DOUBLE_EQ(pRecorder->m_vCamera.z, -64.0);
    EXPECT_EQ(pRecorder->Count("AttachTargetImage"), 2);

    sub.ReleaseBuffers();
    EXPECT_FALSE(sub.IsBuffered());
    EXPECT_FALSE(sub.IsMasked());
    EXPECT_EQ(sub.GetAlphaMask(), nullptr);
    // Without a buffer the child draws into the list directly.
    KGLDrawImageParamList direct;
    sub.Draw(direct);
    EXPECT_EQ(direct.GetCount(), 0u);
}

TEST(BasicFormSubForm, BufferedChildRendersOnlyWhenInvalidated)
{
    FormSolidImage picture(8, 8, 0xFF00FF00);
    SubForm sub;
    auto *pChild = new KGLBasicForm;
    pChild->SetFormRect(KGLImageRect(0, 0, 8, 8));
    auto *pImage = new KGLBasicForm::Image;
    pImage->SetImage(&picture.image);
    pChild->AddItem(pImage, L"i");
    sub.SetChildForm(pChild);
    ASSERT_EQ(sub.CreateBuffer(16, 16, 0), 0);
    auto *pRecorder = new TriangleRecorder;
    sub.GetRenderContext()->AttachRenderer(pRecorder, true);

    KGLDrawImageParamList list;
    sub.Draw(list);
    EXPECT_EQ(pRecorder->Count("AttachTargetImage"), 1);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_EQ(list.GetImages()[0], &sub.GetFirstBuffer());
    sub.Draw(list);
    EXPECT_EQ(pRecorder->Count("AttachTargetImage"), 1);
    pImage->SetPosition(Point{1, 1});
    pImage->Invalidate();
    sub.Draw(list);
    EXPECT_EQ(pRecorder->Count("AttachTargetImage"), 2);
    // Invisible or transparent sub-forms draw nothing.
    sub.SetTransparency(256);
    list.Clear();
    sub.Draw(list);
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(BasicFormSpriteItem, WindowSpriteFoundThroughNestedForms)
{
    // window > formed host (10, 20) showing a form; in it a sub-form item at
    // (5, 6) turned 90 degrees whose child form holds a sprite item at (3, 4)
    // zoomed 2 with centre (1, 1); the hosted sprite sits at (2, 3).
    KGLWindowSprite window;
    auto *pHost = new KGLSprite;
    pHost->SetPosition(10, 20);
    window.AddChild(pHost);
    KGLBasicForm form;
    form.SetHostSprite(pHost);
    auto *pSub = new SubForm;
    pSub->SetPosition(Point{5, 6});
    pSub->SetRotation(90);
    auto *pChild = new KGLBasicForm;
    pSub->SetChildForm(pChild);
    form.AddItem(pSub, L"sub");
    auto *pItem = new KGLBasicForm::Sprite;
    pItem->SetPosition(Point{3, 4});
    pItem->SetZoom(Point{2, 2});
    pItem->SetCenter(Point{1, 1});
    auto *pSprite = new KGLSprite;
    pSprite->SetPosition(2, 3);
    pItem->SetSprite(pSprite);
    pChild->AddItem(pItem, L"s");

    K2DVector point(1, 1);
    EXPECT_EQ(KGLWindowSprite::FindWindowSprite(pSprite, &point), &window);
    // The float model of the same chain.
    float x = 1 + 2, y = 1 + 3;
    x = (x - 1) * 2 + 3;
    y = (y - 1) * 2 + 4;
    const float r = 90.0f * (3.14159265f / 180.0f);
    const float tx = std::cos(r) * x - std::sin(r) * y + 5, ty = std::sin(r) * x + std::cos(r) * y + 6;
    EXPECT_NEAR(point.x, tx + 10, 1e-4);
    EXPECT_NEAR(point.y, ty + 20, 1e-4);

    // A stub whose item is in no hosted form ends the walk.
    KGLBasicForm lone;
    auto *pLoneItem = new KGLBasicForm::Sprite;
    auto *pLoneSprite = new KGLSprite;
    pLoneItem->SetSprite(pLoneSprite);
    lone.AddItem(pLoneItem, L"x");
    EXPECT_EQ(KGLWindowSprite::FindWindowSprite(pLoneSprite, nullptr), nullptr);
    form.SetHostSprite(nullptr);
}
