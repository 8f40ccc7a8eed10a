// The records around the add-on's bytes: element user data in Archicad's 16-bit fields, project
// data with the adapter's own version and platform, and the add-on module's entry record.
#include "archicad23_adapter/adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

using namespace ac23adapter;

// Version must fit a signed 16-bit field, -32768 to 32767, and platform an unsigned one, 0 to
// 65535; so version 32768, or platform -1 or 65536, makes archicadUserData return nothing instead
// of a truncated frame.
TEST(UserData, FitsArchicadsSixteenBitFieldsOrIsRefused) {
    struct Case {
        int32_t version;
        int32_t platform;
        bool fits;
    };
    constexpr Case kCases[] = {
        {1, 0x5757, true},
        {0, 0, true},
        {32767, 65535, true},
        {-32768, 0x4D4D, true},
        {32768, 0x5757, false},
        {-32769, 0x5757, false},
        {1, 65536, false},
        {1, -1, false},
        {std::numeric_limits<int32_t>::max(), 0x5757, false},
        {1, std::numeric_limits<int32_t>::min(), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.version << ", " << c.platform);
        // 0xDEADBEEF sets bits in all four bytes of flags, so any narrowing of that field would
        // show in the comparison; data is null and is expected back as null.
        const SvxUserData data{c.version, c.platform, 0xDEADBEEFu, nullptr};
        const std::optional<UserDataFrame> frame = archicadUserData(data);
        // When a frame is refused there are no fields to compare, so the case ends here.
        ASSERT_EQ(frame.has_value(), c.fits);
        if (!frame)
            continue;
        EXPECT_EQ(frame->version, c.version);
        EXPECT_EQ(frame->platformSign, c.platform);
        EXPECT_EQ(frame->flags, 0xDEADBEEFu);
        // Converting the frame back with svxUserData must restore version, platform and flags
        // exactly as given.
        const SvxUserData back = svxUserData(*frame);
        EXPECT_EQ(back.version, c.version);
        EXPECT_EQ(back.platform, c.platform);
        EXPECT_EQ(back.flags, 0xDEADBEEFu);
        EXPECT_EQ(back.data, nullptr);
    }
}

// projectDataFrame stamps kProjectDataVersion and platform 0x5757, and checkProjectData accepts
// that frame with 0.
TEST(ProjectData, OnlyThisAdaptersOwnFrameIsHandedOver) {
    const ProjectDataFrame own = projectDataFrame();
    EXPECT_EQ(own.version, kProjectDataVersion);
    EXPECT_EQ(own.platformSign, 0x5757);
    EXPECT_EQ(checkProjectData(own), 0);

    struct Case {
        ProjectDataFrame frame;
        int32_t code;
    };
    // A wrong platform outranks a wrong version: the last case has both wrong and expects
    // kErrBadPlatformSign. Versions above the adapter's own give kErrModulCmdVersNotSupported,
    // while 0 and negative versions give kErrBadValue.
    constexpr Case kCases[] = {
        {{kProjectDataVersion, 0x4D4D}, archicad::kErrBadPlatformSign},
        {{kProjectDataVersion, 0}, archicad::kErrBadPlatformSign},
        {{kProjectDataVersion + 1, 0x5757}, archicad::kErrModulCmdVersNotSupported},
        {{std::numeric_limits<int32_t>::max(), 0x5757}, archicad::kErrModulCmdVersNotSupported},
        {{0, 0x5757}, archicad::kErrBadValue},
        {{-1, 0x5757}, archicad::kErrBadValue},
        {{kProjectDataVersion + 1, 0x4D4D}, archicad::kErrBadPlatformSign},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.frame.version << ", " << c.frame.platformSign);
        EXPECT_EQ(checkProjectData(c.frame), c.code);
    }
}

// The limit is 255 bytes of UTF-8, not 255 UTF-16 units: 253 letters plus a two-byte accent make
// 255 bytes and are accepted, while 254 letters plus the accent make 256 bytes and are refused,
// even though both come to at most 255 UTF-16 units.
TEST(ProjectData, NamesAreShortValidUtf8) {
    const std::string longest(255, 'n');
    const std::string longestWithAccent = std::string(253, 'n') + "\xC3\xA9";
    EXPECT_EQ(moduleDataName("Selvox origin shift"), u"Selvox origin shift");
    EXPECT_EQ(moduleDataName("posun po\xC4\x8D\xC3\xA1tku"), u"posun počátku");
    EXPECT_EQ(moduleDataName(longest.c_str()), std::u16string(255, u'n'));
    EXPECT_EQ(moduleDataName(longestWithAccent.c_str()), std::u16string(253, u'n') + u"é");

    const std::string tooLong(256, 'n');
    const std::string tooLongByAnAccent = std::string(254, 'n') + "\xC3\xA9";
    // Null, empty and over-long names are refused, and so are byte sequences that are not valid
    // UTF-8.
    for (const char* name : {static_cast<const char*>(nullptr), "", tooLong.c_str(), tooLongByAnAccent.c_str(),
                             "bad \xC3", "\xED\xA0\x80"})
        EXPECT_EQ(moduleDataName(name), std::nullopt) << (name ? name : "(null)");
}

// Callbacks with the signatures SvxEntryRecord expects, so that a fully filled record can be
// built.
int32_t checkEnvironment(SvxEnvironment*) { return SVX_ADDON_TYPE_NORMAL; }
SvxError registerInterface() { return 0; }
SvxError initialize(SvxToken) { return 0; }
SvxError freeData() { return 0; }

// Both the interface version and the host version must match exactly, older as well as newer ones
// are refused, and all four callbacks must be non-null; a value-initialised record fails every
// check at once.
TEST(EntryRecord, OnlyTheRecordThisAdapterSpeaksIsUsed) {
    const SvxEntryRecord good{SVX_INTERFACE_VERSION, SVX_HOST_VERSION, checkEnvironment, registerInterface,
                              initialize, freeData};
    EXPECT_TRUE(entryRecordUsable(good));

    struct Flaw {
        const char* what;
        std::function<void(SvxEntryRecord&)> apply;
    };
    const Flaw kFlaws[] = {
        {"older interface", [](SvxEntryRecord& r) { r.interfaceVersion = SVX_INTERFACE_VERSION - 1; }},
        {"newer interface", [](SvxEntryRecord& r) { r.interfaceVersion = SVX_INTERFACE_VERSION + 1; }},
        {"another Archicad", [](SvxEntryRecord& r) { r.hostVersion = 22000; }},
        {"no checkEnvironment", [](SvxEntryRecord& r) { r.checkEnvironment = nullptr; }},
        {"no registerInterface", [](SvxEntryRecord& r) { r.registerInterface = nullptr; }},
        {"no initialize", [](SvxEntryRecord& r) { r.initialize = nullptr; }},
        {"no freeData", [](SvxEntryRecord& r) { r.freeData = nullptr; }},
        {"nothing filled in", [](SvxEntryRecord& r) { r = SvxEntryRecord{}; }},
    };
    for (const Flaw& f : kFlaws) {
        // Each flaw is applied to a fresh copy of the good record, so each refusal is caused by
        // that one change alone.
        SvxEntryRecord record = good;
        f.apply(record);
        EXPECT_FALSE(entryRecordUsable(record)) << f.what;
    }
}

} // namespace
