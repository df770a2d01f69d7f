// KovaraGL::KGLBasicForm: a light user-interface surface whose elements are
// not sprites.  A form holds a flat list of items, adds all their image draws
// to one KGLDrawImageParamList (a whole form goes to the render device as one
// batch), routes the pointer to the item under it, runs timer listeners
// (item animations among them) once a frame, and turns item events into
// commands for the sprite that hosts it.
//
// Items are kept twice: owned, either in the name map (named items) or in
// the unnamed array, and in the drawing order, which owns nothing.  Index 0
// of the drawing order is the front item: drawn last and hit first.
//
// Item placement: an item's point (x, y) lands on the form point
//   position + rotation(r) * zoom * ((x, y) - centre),
// so an image's pixel (0, 0) is the item's own origin and the centre is given
// in image pixels.  Hit tests map the form point back through the inverse
// first, so rotated and zoomed items are hit where they are drawn.
//
// The form's recursive critical section guards the lists; listeners and
// items may call back into the form from Draw and OnTimer.  The mouse
// routing, capture, invalidation and command delivery take no lock of their
// own: the host sprite calls them under its sprite lock.
#pragma once

#include "codec/kgl_affine.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovaragl/kgl_image_rect.h"

#include <cstdint>

namespace KSystem {
class KCriticalSection;
} // namespace KSystem

namespace KovaraGL {

class KGLBasicFormParser;
class KGLDrawImageParamList;
class KGLSprite;
struct KGLPaintParam;

class NSL_EXPORT KGLBasicForm : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm)

public:
    // Form and item points are floats.
    struct Point
    {
        float x;
        float y;
    };

    // Mouse buttons of the item handlers.
    enum : int32_t
    {
        buttonLeft = 0,
        buttonRight = 1,
        buttonMiddle = 2,
    };

    // Dispositions of timer listeners.
    enum : int32_t
    {
        listenerKeep = 0,
        listenerDelete = 1,
        listenerDetach = 2,
    };

    // Colour modes of items.
    enum : uint32_t
    {
        colorNone = 0,
        colorAdd = 1,
        colorMultiply = 2,
    };

    class Item;
    class ItemInteractive;
    class TimerListener;
    class ScrollListener;
    class ItemAnimation;
    // The drawn items (kglx_basic_form_items.h).
    class Image;
    class ImageSelector;
    class Button;
    class GaugeBar;
    class TrackBar;
    class StretchFrame;
    // The items that hold a child form or a whole sprite
    // (kglx_basic_form_nested.h).
    class SubForm;
    class Sprite;

    KGLBasicForm();
    // Detaches every timer listener (deleting those it still holds), lets
    // the hovered and captured items go and deletes every item.
    virtual ~KGLBasicForm();
    KGLBasicForm(const KGLBasicForm &) = delete;
    KGLBasicForm &operator=(const KGLBasicForm &) = delete;

    // The one virtual operation of the form: delivers an item's command to
    // the parent item's interactive and form, then to the host sprite under
    // the item's name; true when a receiver handled it.  The parameter text
    // is read as the attribute list of an XML start tag: "code" and
    // "priority" (decimal, default 0) and "overwitable" ("true" sets the
    // overwrite flag).
    virtual bool NotifyCommand(Item *pItem, int32_t nValue, const wchar_t *pwszText);

    // Owner links ----------------------------------------------------------------
    void SetParser(KGLBasicFormParser *pParser);
    KGLBasicFormParser *GetParser() const;
    void SetHostSprite(KGLSprite *pSprite) { m_pHostSprite = pSprite; }
    KGLSprite *GetHostSprite() const { return m_pHostSprite; }
    // The sub-form item that holds this form, null for a top form.
    Item *GetParentItem() const { return m_pParentItem; }
    void SetParentItem(Item *pItem) { m_pParentItem = pItem; }
    void SetFormRect(const KGLImageRect &rect) { m_rectForm = rect; }
    const KGLImageRect &GetFormRect() const { return m_rectForm; }

    // Items ---------------------------------------------------------------------
    // Appends the item behind every item already there (a description lists
    // its items front first).  A non-empty name puts it into the name map
    // after any item already stored under that name, so look-ups find the
    // first one added.  A null item is ignored.
    void AddItem(Item *pItem, const wchar_t *pwszName);
    // The item, unnamed, in front of every item.
    void AddItemOnTop(Item *pItem);
    uint32_t GetItemCount();
    Item *GetItemAt(uint32_t index);
    int IndexOfItem(Item *pItem);
    // A name, "\name", or "subform\path" through a sub-form's child form;
    // null when nothing is found.
    Item *FindItem(const wchar_t *pwszPath);
    // Takes the item out of the drawing order and deletes it.
    void RemoveItem(Item *pItem);
    void RemoveAllItems();

    // Frame ----------------------------------------------------------------------
    // Every item's draw, from the back to the front.
    void Draw(KGLDrawImageParamList &list);
    // The items' steps, then the timer listeners'; true when anything may
    // have changed.
    bool Advance(uint32_t nElapsed);

    // Hit tests and mouse routing (form coordinates) ------------------------------
    bool IsHitAt(const Point &point);
    // The front item under the point (an item inside a sub-form when the
    // hit lies in one), with the point in its coordinates.
    Item *HitItem(Point *pLocal, const Point &point);
    // The mouse target: the captured item wherever the point lies, else the
    // item hit; a change of target makes the previous one leave.
    Item *HitItemAt(Point *pLocal, const Point &point);
    bool OnMouseMove(const Point &point);
    void OnMouseLeave();
    bool OnMouseWheel(const Point &point, float delta);
    bool OnButtonDown(const Point &point, int32_t nButton);
    bool OnButtonUp(const Point &point, int32_t nButton);
    Item *GetHoveredItem() const;

    // Capture: each form of the chain up to the top captures the item that
    // leads towards the real target, and the host sprite captures the mouse.
    void CaptureItem(Item *pItem);
    void ReleaseCapture();
    Item *GetCapturedItem() const;

    // Redraw flag: set on this form and every form above it.
    void Invalidate();
    void ClearRedraw() { m_bRedraw = 0; }
    bool NeedsRedraw() const { return m_bRedraw != 0; }

    // Timer listeners (owned) ----------------------------------------------------------
    void AddTimerListener(TimerListener *pListener);
    // The listener's OnDetach, then its disposition; a listener not in the
    // list is ignored.
    void RemoveTimerListener(TimerListener *pListener);
    void RemoveAllTimerListeners();
    // The same with OnFinish: the listener jumps to its end state.
    void FinishTimerListener(TimerListener *pListener);
    void FinishAllTimerListeners();
    uint32_t GetTimerListenerCount();

    // Item animations --------------------------------------------------------------------
    ItemAnimation *FindItemAnimation(Item *pItem);
    // One key of the item's animation (made and added when there is none):
    // to the position (null: stay), the transparency and the zoom (null:
    // stay) over the duration, with the Bezier start and end factors.
    ItemAnimation *AnimateItem(Item *pItem, uint32_t nDuration, const Point *pPosition, uint32_t nTransparency,
                               const Point *pZoom, float rStart, float rEnd);
    ItemAnimation *AnimateTransparency(Item *pItem, uint32_t nDuration, const uint32_t *pTransparency, float rStart,
                                       float rEnd);
    void RemoveItemAnimation(Item *pItem);
    // The animation ends with the item at its last key.
    void FinishItemAnimation(Item *pItem);

    // The form's critical section (recursive).
    void Lock();
    void Unlock();

private:
    // Scoped hold of the form's critical section.
    class Hold
    {
    public:
        explicit Hold(KGLBasicForm *pForm) : m_pForm(pForm) { m_pForm->Lock(); }
        ~Hold() { m_pForm->Unlock(); }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        KGLBasicForm *m_pForm;
    };

    // The critical section's life (the Windows half of the form).
    static KSystem::KCriticalSection *NewLockObject();
    static void DeleteLockObject(KSystem::KCriticalSection *pSection);

    // The first entry of the name map stored under the name, or -1.
    int FindFirstNamed(const wchar_t *pwszName) const;
    Item *FindNamed(const wchar_t *pwszName) const;
    // The form a sub-form item shows, or null for any other item.
    static KGLBasicForm *ChildFormOf(Item *pItem);
    // Applies a listener's disposition to its slot.
    void ApplyDisposition(uint32_t nSlot, int32_t nDisposition);
    int FindTimerSlot(TimerListener *pListener) const;
    // The item's animation, made and added when there is none; null for a
    // null item or when memory ran out.
    ItemAnimation *AnimationOf(Item *pItem);
    // OnDetach (bFinish false) or OnFinish of the listener in the slot.
    void EndTimerListenerAt(int nSlot, bool bFinish);
    void EndAllTimerListeners(bool bFinish);

    KSystem::KCriticalSection *m_pcs;
    KSystem::KSyncReference m_refParser;
    Item *m_pParentItem;
    KGLSprite *m_pHostSprite;
    KGLImageRect m_rectForm;
    uint8_t m_bRedraw;
    KSystem::KStrSortObjectArray<Item> m_mapNamed;
    KSystem::KObjectArray<Item> m_arrayUnnamed;
    KSystem::KPointerArray<Item> m_arrayOrder;
    KSystem::KSyncReference m_refHovered;
    KSystem::KSyncReference m_refCaptured;
    KSystem::KPointerArray<TimerListener> m_arrayTimers;
};

// The base of every form item: placement, appearance flags, hit mapping and
// the handlers that pass events to the item's interactive.
class NSL_EXPORT KGLBasicForm::Item : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::Item)

public:
    Item();
    virtual ~Item();
    Item(const Item &) = delete;
    Item &operator=(const Item &) = delete;

    virtual bool IsDisabled();
    virtual void SetDisabled(bool bDisabled);
    virtual int32_t GetValue();
    virtual void SetValue(int32_t nValue);
    virtual int32_t GetRange();
    virtual void SetRange(int32_t nRange);
    virtual void Draw(KGLDrawImageParamList &list);
    // One frame step; true when the item may look different.
    virtual bool Advance(uint32_t nElapsed);
    // The point is in form coordinates.
    virtual bool IsHitAt(const Point &point);
    // This item, with the point in its coordinates, when it is hit.
    virtual Item *HitTest(Point *pLocal, const Point &point);
    virtual bool OnMouseHover(const Point &local);
    virtual void OnMouseLeave();
    virtual bool OnMouseWheel(const Point &local, float delta);
    virtual bool OnButtonDown(const Point &local, int32_t nButton);
    virtual bool OnButtonUp(const Point &local, int32_t nButton);

    // Plain accessors: they neither lock nor invalidate.
    KGLBasicForm *GetForm() const { return m_pForm; }
    void SetForm(KGLBasicForm *pForm) { m_pForm = pForm; }
    ItemInteractive *GetInteractive() const { return m_pInteractive; }
    void SetInteractive(ItemInteractive *pInteractive) { m_pInteractive = pInteractive; }
    // The name text of the item's entry in the form's name map; null for an
    // unnamed item.
    const wchar_t *GetName() const { return m_pwszName; }
    void SetName(const wchar_t *pwszName) { m_pwszName = pwszName; }
    const KGLImageRect &GetRect() const { return m_rect; }
    void SetRect(const KGLImageRect &rect) { m_rect = rect; }
    const Point &GetPosition() const { return m_ptPosition; }
    void SetPosition(const Point &point) { m_ptPosition = point; }
    const Point &GetCenter() const { return m_ptCenter; }
    void SetCenter(const Point &point) { m_ptCenter = point; }
    const Point &GetZoom() const { return m_ptZoom; }
    void SetZoom(const Point &zoom) { m_ptZoom = zoom; }
    float GetRotation() const { return m_rRotation; }
    void SetRotation(float rDegrees) { m_rRotation = rDegrees; }
    bool IsVisible() const { return m_bVisible != 0; }
    void SetVisible(bool bVisible) { m_bVisible = bVisible ? 1 : 0; }
    uint32_t GetTransparency() const { return m_nTransparency; }
    void SetTransparency(uint32_t nTransparency) { m_nTransparency = nTransparency; }
    uint32_t GetColorParam(uint32_t *pColor) const;
    void SetColorParam(uint32_t nMode, uint32_t nColor);

    // Placement ------------------------------------------------------------------
    void GetTransform(KGLAffine *pAffine) const;
    // Through the determinant, multiplied instead of divided when it is
    // 1e-8 or less in magnitude.
    void GetInverseTransform(KGLAffine *pAffine) const;
    void LocalToForm(Point *pOut, const Point &point) const;
    void FormToLocal(Point *pOut, const Point &point) const;
    // The item's paint parameters on a cleared record, the item matrix in
    // *pAffine (which the record then points at).
    void MakePaintParam(KGLPaintParam *pParam, KGLAffine *pAffine) const;

    // Starting at the item's form ----------------------------------------------------
    void CaptureMouse();
    void ReleaseMouse();
    void Invalidate();
    // The interactive's OnItemCommand, else the form's NotifyCommand.
    bool NotifyCommand(Item *pItem, int32_t nValue, const wchar_t *pwszText);

protected:
    KGLBasicForm *m_pForm;
    ItemInteractive *m_pInteractive;
    const wchar_t *m_pwszName;
    KGLImageRect m_rect;
    Point m_ptPosition;
    Point m_ptCenter;
    Point m_ptZoom;
    float m_rRotation;
    uint8_t m_bVisible;
    uint8_t m_bDisabled;
    uint32_t m_nTransparency;
    uint32_t m_nColorMode;
    uint32_t m_nColor;
};

// What a host implements to hear of an item's events; any class can carry it
// beside its own base.  Each default does nothing and answers false.
class NSL_EXPORT KGLBasicForm::ItemInteractive : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::ItemInteractive)

public:
    ItemInteractive() {}
    virtual ~ItemInteractive();

    // True when the command was handled (the form then does not pass it on).
    virtual bool OnItemCommand(Item *pItem, int32_t nValue, const wchar_t *pwszText);
    virtual bool OnItemMouseHover(Item *pItem, const Point &local);
    virtual bool OnItemMouseLeave(Item *pItem);
    virtual bool OnItemMouseWheel(Item *pItem, const Point &local, float delta);
    virtual bool OnItemButtonDown(Item *pItem, const Point &local, int32_t nButton);
    virtual bool OnItemButtonUp(Item *pItem, const Point &local, int32_t nButton);
};

// A per-frame hook of a form.  Each operation answers a disposition:
// listenerKeep, listenerDelete (removed and deleted) or listenerDetach
// (removed, not deleted); the base answers listenerDelete throughout.
class NSL_EXPORT KGLBasicForm::TimerListener : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::TimerListener)

public:
    TimerListener() {}
    virtual ~TimerListener();

    virtual int32_t OnTimer(KGLBasicForm *pForm, uint32_t nElapsed);
    virtual int32_t OnDetach(KGLBasicForm *pForm);
    virtual int32_t OnFinish(KGLBasicForm *pForm);
};

// Told the new value of a track bar.
class NSL_EXPORT KGLBasicForm::ScrollListener : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::ScrollListener)

public:
    ScrollListener() {}
    virtual ~ScrollListener();

    virtual void OnScroll(int32_t nValue);
};

// Moves an item along cubic Bezier segments: position, zoom, rotation and
// transparency each keep a track of 3n + 1 points for n segments, segment i
// running over points 3i to 3i + 3.
class NSL_EXPORT KGLBasicForm::ItemAnimation : public KGLBasicForm::TimerListener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicForm::ItemAnimation)

public:
    // Every track starts at the item's current values (transparency / 256).
    explicit ItemAnimation(Item *pItem);
    virtual ~ItemAnimation();

    Item *GetItem() const;
    bool IsLoop() const { return m_bLoop != 0; }
    void SetLoop(bool bLoop) { m_bLoop = bLoop ? 1 : 0; }

    // A segment from each track's last point to the target (null: stay), its
    // inner control points a third of the way in, scaled by the start and
    // end factors.  The transparency target is divided by 256; the rotation
    // stays.
    void AddKey(uint32_t nDuration, const Point *pPosition, const uint32_t *pTransparency, const Point *pZoom,
                float rStart, float rEnd);
    // A segment of three given control points per track (null: the track
    // stays); transparency points are in track units (transparency / 256).
    void AddBezierKey(uint32_t nDuration, const Point *pPositions, const float *pTransparencies, const Point *pZooms,
                      const float *pRotations);

    const KSystem::KArray<uint32_t> &GetDurations() const { return m_arrayDurations; }
    const KSystem::KArray<Point> &GetPositionTrack() const { return m_trackPosition; }
    const KSystem::KArray<Point> &GetZoomTrack() const { return m_trackZoom; }
    const KSystem::KArray<float> &GetRotationTrack() const { return m_trackRotation; }
    const KSystem::KArray<float> &GetTransparencyTrack() const { return m_trackTransparency; }
    uint32_t GetSegmentIndex() const { return m_nSegment; }
    uint32_t GetSegmentClock() const { return m_nClock; }

    int32_t OnTimer(KGLBasicForm *pForm, uint32_t nElapsed) override;
    int32_t OnDetach(KGLBasicForm *pForm) override;
    int32_t OnFinish(KGLBasicForm *pForm) override;

private:
    // Writes the tracks' values at t of segment nSegment into the item.
    void Apply(Item *pItem, uint32_t nSegment, float t);

    KSystem::KSyncReference m_refItem;
    uint8_t m_bLoop;
    uint32_t m_nSegment;
    uint32_t m_nClock;
    KSystem::KArray<uint32_t> m_arrayDurations;
    KSystem::KArray<Point> m_trackPosition;
    KSystem::KArray<Point> m_trackZoom;
    KSystem::KArray<float> m_trackRotation;
    KSystem::KArray<float> m_trackTransparency;
};

} // namespace KovaraGL
