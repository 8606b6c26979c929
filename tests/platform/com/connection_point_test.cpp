// Advising sinks, unadvising by cookie, firing.
#include "qvcom/connection_point.h"

#include "counted_object.h"

#include <gtest/gtest.h>

namespace connection_point_test
{

// Exercises a connection point from the side of its container and of its sinks. Owner hands out
// its point through FindConnectionPoint, Advise stores a sink under a cookie, firing the point
// reaches Sink::Invoke, and Unadvise with that cookie ends the link. Reference counts show who
// holds whom: an advised sink gains a reference, and a point handed out counts on its owner. The
// objects live on the stack, so Release here lowers a count and deletes nothing.
const IID DIID_Events = {0x5E0A1C77, 0x1B2D, 0x4C3E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

// A sink that answers the event interface (a dispinterface) and counts the
// DISPIDs it is called with.
struct Sink final : qvcomtest::CountedObject {
    int calls = 0;
    DISPID last = 0;
    HRESULT QueryInterface(REFIID iid, void **object) override
    {
        if (iid == DIID_Events) {
            *object = static_cast<IDispatch *>(this);
            // The caller owns the pointer it gets, so the reference is added before returning.
            AddRef();
            return S_OK;
        }
        return CountedObject::QueryInterface(iid, object);
    }
    HRESULT Invoke(DISPID member, REFIID, LCID, uint16_t, DISPPARAMS *, VARIANT *, EXCEPINFO *,
                   uint32_t *) override
    {
        ++calls;
        last = member;
        return S_OK;
    }
};

// The container whose point it is; it counts references but never deletes.
struct Owner final : IConnectionPointContainer {
    uint32_t refs = 1;
    // Built after refs, in declaration order, so the count the point relies on is already 1.
    qvcom::ComConnectionPoint point{this, DIID_Events};
    HRESULT QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint **found) override
    {
        qvcom::ComConnectionPoint *points[] = {&point};
        return qvcom::find_connection_point(points, iid, found);
    }
};

TEST(ConnectionPoint, AdvisedSinkIsFiredUntilUnadvised)
{
    Owner owner;
    Sink sink;
    IConnectionPoint *point = nullptr;
    ASSERT_EQ(owner.FindConnectionPoint(DIID_Events, &point), S_OK);
    EXPECT_EQ(owner.refs, 2u); // the point lives and counts with its owner
    uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    // One reference is the test's own, the second is the point's for as long as the sink stays
    // advised.
    EXPECT_EQ(sink.refs, 2u);
    EXPECT_EQ(owner.point.fire_dispatch(1, nullptr), S_OK);
    EXPECT_EQ(sink.calls, 1);
    EXPECT_EQ(sink.last, 1);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 1u);
    // Firing with no sink left still succeeds; the unchanged count of 1 shows that nothing was
    // called.
    EXPECT_EQ(owner.point.fire_dispatch(1, nullptr), S_OK);
    EXPECT_EQ(sink.calls, 1);
    point->Release();
    EXPECT_EQ(owner.refs, 1u);
}

TEST(ConnectionPoint, RefusesUnknownCookiesInterfacesAndSinks)
{
    Owner owner;
    Sink sink;
    qvcomtest::CountedObject notASink;
    uint32_t cookie = 0;
    ASSERT_EQ(owner.point.Advise(&sink, &cookie), S_OK);
    // The order matters: the real cookie works once, and its second use must fail because the
    // first removed the connection.
    struct Case {
        uint32_t cookie;
        HRESULT hr;
    } cases[] = {{0, CONNECT_E_NOCONNECTION},
                 {cookie + 1, CONNECT_E_NOCONNECTION},
                 {cookie, S_OK},
                 {cookie, CONNECT_E_NOCONNECTION}};
    for (const Case &c : cases)
        EXPECT_EQ(owner.point.Unadvise(c.cookie), c.hr) << c.cookie;
    // A plain CountedObject answers IUnknown and IDispatch but not DIID_Events, so it is refused
    // and keeps its count of 1.
    EXPECT_EQ(owner.point.Advise(&notASink, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(notASink.refs, 1u);
    // Starts as a non-null value so that the null check below proves the failed lookup cleared it.
    IConnectionPoint *point = reinterpret_cast<IConnectionPoint *>(1);
    EXPECT_EQ(owner.FindConnectionPoint(IID_IDispatch, &point), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point, nullptr);
}

TEST(ConnectionPoint, ReleasesItsSinksWhenItEnds)
{
    Sink sink;
    {
        // The inner scope ends the owner, and its point, before the sink's count is read.
        Owner owner;
        uint32_t first = 0, second = 0;
        ASSERT_EQ(owner.point.Advise(&sink, &first), S_OK);
        // The same sink may be advised twice; each time makes its own connection, with its own
        // cookie and its own call when fired.
        ASSERT_EQ(owner.point.Advise(&sink, &second), S_OK);
        EXPECT_NE(first, second);
        EXPECT_EQ(owner.point.connections(), 2u);
        EXPECT_EQ(owner.point.fire([](IUnknown *) {}), 2u);
    }
    EXPECT_EQ(sink.refs, 1u);
}

} // namespace connection_point_test
