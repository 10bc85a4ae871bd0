// The failure kind beside errorText: each failure the library writes a text
// for carries its kind, which is what callers decide on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "kt47/master/KT47.h"
#include "kt47/module/Protocol.h"
#include "tests/support/SimBusFixture.h"

namespace {

class ErrorKindTest : public SimBusTest {};

TEST_F(ErrorKindTest, EachFailureCarriesTheKindOfItsText) {
    struct Case {
        const char* bus;
        // Runs on an open master and its child at 0/12 (not attached); returns
        // the object whose errorText and errorKind tell.
        std::function<const ControlModule&(KT47& master, ControlModule& child)> run;
        const char* text;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"master=1;child=12;fault=write-error@1",
         [](KT47& m, ControlModule&) -> const ControlModule& {
             m.GetId();
             return m;
         },
         "Fail in FT_Write 4\r\n", ErrorKind::Driver},
        {"master=1;child=12;fault=read-error@1",
         [](KT47& m, ControlModule&) -> const ControlModule& {
             m.GetId();
             return m;
         },
         "Fail in FT_Read 4\r\n", ErrorKind::Driver},
        {"master=1;child=12;fault=silent",
         [](KT47& m, ControlModule&) -> const ControlModule& {
             m.GetId();
             return m;
         },
         "Read size missmatch: required 2  actual 0  Status 0\r\n", ErrorKind::ShortReply},
        {"master=1;child=12;fault=timeouts-error",
         [](KT47& m, ControlModule&) -> const ControlModule& {
             // Open meets this fault as well in its own timeouts call, but still returns 1, so the
             // case gets as far as this explicit call.
             m.SetTimeouts(100);
             return m;
         },
         "FT_SetTimeouts failed\n", ErrorKind::Driver},
        {"master=1;child=12",
         [](KT47& m, ControlModule&) -> const ControlModule& {
             ModuleParams params;
             params.SetDurationSec(std::nanf(""));
             m.SetParams(&params);
             return m;
         },
         "durationSec out of range\r\n", ErrorKind::Argument},
        {"master=1;child=12;fault=silent",
         [](KT47&, ControlModule& c) -> const ControlModule& {
             // The same silence is told differently by each object: the master asked directly
             // reports ShortReply, as in an earlier row, while the child reports that the transfer
             // through its parent failed.
             c.GetId();
             return c;
         },
         "ParentModule transfer error!\r\n", ErrorKind::Transfer},
        {"master=1;child=12",
         [](KT47&, ControlModule& c) -> const ControlModule& {
             c.SetId(255);
             return c;
         },
         "ID=255(CM_MASTER_ID) isn't permitted\r\n", ErrorKind::Argument},
        {"master=1;child=12",
         [](KT47& m, ControlModule& c) -> const ControlModule& {
             c.Attach(&m, 0, 13);
             return c;
         },
         "Unable to open ID=13 module\r\n", ErrorKind::OpenFailed},
        {"master=1;child=12;fault=length:2",
         [](KT47&, ControlModule& c) -> const ControlModule& {
             // A GET_ID reply has three bytes, the ID, the status and the checksum. The fault
             // leaves two, and the text names both numbers.
             c.GetId();
             return c;
         },
         "Rx data size mismatch 3 2\r\n", ErrorKind::ReplySize},
    };
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(bus().Describe(c.bus, &error)) << error;
        KT47 master;
        ASSERT_EQ(master.Open(CM_MASTER_ID), 1) << c.bus;
        ControlModule child;
        // The child is linked by hand because Attach would make an exchange of its own and could
        // use up a fault bound to the first one. Opening with CM_MASTER_ID sends no request
        // either, so the call in run is the first on the line.
        child.parent = &master;
        child.id = 12;
        // A reference to the master or the child itself, whichever the case returned, so text and
        // kind are read from the object that failed.
        const ControlModule& told = c.run(master, child);
        EXPECT_STREQ(told.errorText, c.text) << c.bus;
        EXPECT_STREQ(NameOf(told.errorKind), NameOf(c.kind)) << c.bus << ": " << told.errorText;
        master.Close();
    }
    // Nothing written, nothing to tell; and a caller's own text is Other.
    KT47 fresh;
    EXPECT_EQ(fresh.errorKind, ErrorKind::None);
    // A text set from outside gets the kind Other, so it cannot pass for one of the library's own
    // failures. ForgetError must clear text and kind together, or the two would contradict each
    // other.
    fresh.SetError("%s", "a caller's own");
    EXPECT_EQ(fresh.errorKind, ErrorKind::Other);
    fresh.ForgetError();
    EXPECT_EQ(fresh.errorKind, ErrorKind::None);
    EXPECT_STREQ(fresh.errorText, "");
    KT47 closed;
    EXPECT_EQ(closed.SetLatency(2), 0);
    EXPECT_EQ(closed.errorKind, ErrorKind::NotOpen);
}

}  // namespace
