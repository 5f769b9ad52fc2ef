// The WinUSB backend's enumeration, open, control transfers and error codes,
// and the model's own strictness.
#include "winusb_test_fixture.h"

namespace quortest {
namespace {

// Checks that list() and open() number the cards alike: index i has the same path and serial
// number both ways.
TEST_F(WinUsbBackendTest, FindsTheCardsByInterfaceGuidInSetupDisOrder)
{
    card().settings().cards = 2;
    EXPECT_EQ(backend_->deviceCount(quor::kit::kPrimaryInterfaceGuid), 2u);
    EXPECT_EQ(backend_->deviceCount(quor::kit::kFallbackInterfaceGuid), 0u);

    const std::vector<quor::kit::DeviceSummary> cards = backend_->list(quor::kit::kPrimaryInterfaceGuid);
    ASSERT_EQ(cards.size(), 2u);
    const std::u16string serials[] = {u"KELSIM0000000001", u"KELSIM0000000002"};
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cards[i].devicePath, narrow(WinUsbDouble::pathOf(serials[i])));
        EXPECT_EQ(cards[i].vendorId, quor::kit::kDefaultPrimaryId.vendor);
        EXPECT_EQ(cards[i].productId, quor::kit::kDefaultPrimaryId.product);
        EXPECT_EQ(cards[i].serialNumber, serials[i]);

        OpenError error = OpenError::Failed;
        // Dropped at the end of each turn, which closes the card; the handle count at the end of
        // the test depends on it.
        auto connection = backend_->open(quor::kit::kPrimaryInterfaceGuid, i, error);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->info().serialNumber, serials[i]);
        EXPECT_EQ(connection->info().devicePath, cards[i].devicePath);
    }

    // One past the last card is not there.
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(quor::kit::kPrimaryInterfaceGuid, 2, error), nullptr);
    EXPECT_EQ(error, OpenError::NotFound);
    EXPECT_EQ(backend_->open(quor::kit::kFallbackInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::NotFound);
    // Every device information set, file and WinUSB handle was given back.
    EXPECT_EQ(windows_.openHandles(), 0u);
}

TEST_F(WinUsbBackendTest, OpenReadsDescriptorsStringsAndSetsThePipePolicies)
{
    // The expected record comes from the simulated card opened directly, with no WinUSB in
    // between. That connection ends with the block, before the backend opens the same card.
    quor::kit::DeviceInfo model;
    {
        OpenError error = OpenError::Failed;
        auto direct = quorusb_cardsim_backend(nullptr)->open(quor::kit::kPrimaryInterfaceGuid, 0, error);
        ASSERT_NE(direct, nullptr);
        model = direct->info();
    }
    const quor::kit::DeviceInfo& info = open().info();
    EXPECT_EQ(info.deviceDescriptor, model.deviceDescriptor);
    EXPECT_EQ(info.configDescriptors, model.configDescriptors);
    EXPECT_EQ(info.activeConfigIndex, 0);
    EXPECT_EQ(info.interfaceNumber, 0);
    EXPECT_EQ(info.manufacturer, model.manufacturer);
    EXPECT_EQ(info.product, model.product);
    EXPECT_EQ(info.serialNumber, model.serialNumber);
    EXPECT_EQ(info.devicePath, narrow(WinUsbDouble::pathOf(model.serialNumber)));
    EXPECT_FALSE(info.deviceName.empty());

    // A short packet ends a read, nothing is added after a write of whole
    // packets, a stall stays until cleared, no time-out of the driver's own.
    for (uint8_t in : {kReplyEndpoint, kInterruptEndpoint}) {
        EXPECT_EQ(windows_.pipePolicy(in, IGNORE_SHORT_PACKETS), 0u);
        EXPECT_EQ(windows_.pipePolicy(in, AUTO_CLEAR_STALL), 0u);
        EXPECT_EQ(windows_.pipePolicy(in, ALLOW_PARTIAL_READS), 0u);
        EXPECT_EQ(windows_.pipePolicy(in, PIPE_TRANSFER_TIMEOUT), 0u);
    }
    for (uint8_t out : {kCommandEndpoint, kStreamEndpoint}) {
        EXPECT_EQ(windows_.pipePolicy(out, SHORT_PACKET_TERMINATE), 0u);
        EXPECT_EQ(windows_.pipePolicy(out, PIPE_TRANSFER_TIMEOUT), 0u);
    }
}

TEST_F(WinUsbBackendTest, CloseFreesTheWinUsbHandleThenTheFile)
{
    open();
    // Forgets the calls of the open, so the list compared below holds those of the close alone.
    windows_.clearCalls();
    connection_.reset();
    // The order is part of the check: the WinUSB handle was made on the file and has to be freed
    // while the file is still open.
    EXPECT_EQ(windows_.calls(), (std::vector<std::string>{"WinUsb_Free", "CloseHandle"}));
    EXPECT_EQ(windows_.openHandles(), 0u);
    // The card is free for the next program.
    EXPECT_EQ(card().openConnections(), 0u);
}

TEST_F(WinUsbBackendTest, CardHeldByAnotherProgramIsBusy)
{
    card().settings().heldElsewhere = true;
    // Starts at None, so the Busy expected below must have been written by open().
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(quor::kit::kPrimaryInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::Busy);
    // Listed all the same, by its path.
    const auto cards = backend_->list(quor::kit::kPrimaryInterfaceGuid);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].vendorId, quor::kit::kDefaultPrimaryId.vendor);
    EXPECT_EQ(cards[0].productId, quor::kit::kDefaultPrimaryId.product);

    // The same through the card library, as kel-card sees it.
    quor::kit::setActiveBackend(backend_.get());
    {
        CQuorUSBDevice device;
        EXPECT_FALSE(device.open(0));
        EXPECT_EQ(device.lastOpenError(), QuorOpenError::Busy);
    }
    card().settings().heldElsewhere = false;
    {
        // This program holds it now: a second open is refused.
        CQuorUSBDevice first;
        ASSERT_TRUE(first.open(0));
        CQuorUSBDevice second;
        EXPECT_FALSE(second.open(0));
        EXPECT_EQ(second.lastOpenError(), QuorOpenError::Busy);
    }
    // Comes after the blocks above, whose devices were opened through this backend and are closed
    // by now.
    quor::kit::setActiveBackend(nullptr);
    EXPECT_EQ(windows_.openHandles(), 0u);
}

TEST_F(WinUsbBackendTest, VendorRequestsCarryDataBothWaysAndAnUnknownOneStalls)
{
    quor::kit::DeviceConnection& c = open();
    Bytes written(16);
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(0xA0 + i);
    uint32_t moved = 0;
    // The setup reads type, request, value, index, length. Type 0x40 is a vendor request that
    // sends data to the device, 0xC0 one that fetches it. For request 0xA2 the value is the EEPROM
    // address, which the look into the card's EEPROM below confirms.
    ASSERT_EQ(c.control({0x40, 0xA2, 0x0100, 0x0000, 16}, written.data(), 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 16u);
    Bytes read(16, 0);
    ASSERT_EQ(c.control({0xC0, 0xA2, 0x0100, 0x0000, 16}, read.data(), 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 16u);
    EXPECT_EQ(read, written);
    EXPECT_EQ(card().eeprom(0x0100, 16), written);

    uint8_t byte = 0;
    EXPECT_EQ(c.control({0xC0, 0x01, 0, 0, 1}, &byte, 1000, moved), TransferStatus::Stalled);
    // `moved` still held 16 from the read before, so the 0 shows that a stalled request sets the
    // count too.
    EXPECT_EQ(moved, 0u);
    // The default pipe has no time-out of its own: the backend's wait is
    // the transfer's.
    EXPECT_EQ(windows_.pipePolicy(0, PIPE_TRANSFER_TIMEOUT), 0u);
}

// A card that never answers a control request: the transfer ends at its
// time-out, at an abort from another thread, or when the card is closed, each
// by a cancel of that transfer alone, and the card answers the next one.
TEST_F(WinUsbBackendTest, ControlTransferToACardThatNeverAnswersEndsAtItsTimeOutAnAbortOrAClose)
{
    enum class End { TimeOut, Abort, Close };
    struct Case {
        const char* name;
        End end;
        uint32_t timeoutMs;
        TransferStatus status;
    };
    // The two cases with an infinite time-out can end only through abort(), the first only through
    // its own clock.
    const Case cases[] = {
        {"time-out", End::TimeOut, 250, TransferStatus::TimedOut},
        {"abort of the control endpoint", End::Abort, quor::kit::kInfiniteTimeout, TransferStatus::Cancelled},
        {"close", End::Close, quor::kit::kInfiniteTimeout, TransferStatus::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quor::kit::DeviceConnection& connection = open();
        // From here on a request on the default pipe stays pending. Set after the open, so that
        // the open itself still gets its answers.
        windows_.nakPipe(0, true);
        windows_.clearCalls();
        const uint64_t before = clock_.nowUs();
        std::atomic<bool> done{false};
        TransferStatus status = TransferStatus::Failed;
        // 99 cannot come from a transfer of 16 bytes, so the 0 expected below must have been
        // written by the call.
        uint32_t moved = 99;
        Bytes read(16, 0);
        std::thread caller([&] {
            status = connection.control({0xC0, 0xA2, 0x0100, 0x0000, 16}, read.data(), c.timeoutMs, moved);
            done.store(true);
        });
        if (c.end != End::TimeOut) {
            // An abort sent before the request is in flight could find nothing to cancel, and
            // without a time-out the transfer would then go on waiting.
            ASSERT_TRUE(eventually([this] { return windows_.inFlight(0) == 1; }));
            // As the card library's close does: both control addresses.
            connection.abort(0x80);
            // 0x80 and 0x00 are the two directions of endpoint 0. The abort case sends the first
            // alone, which shows that one of them is enough to end a control transfer.
            if (c.end == End::Close) connection.abort(0x00);
        }
        ASSERT_TRUE(eventually([&] { return done.load(); })) << "the transfer did not end";
        // `status` and `moved` are plain variables written by the thread; they are read only once
        // it has ended.
        caller.join();
        const uint64_t tookUs = clock_.nowUs() - before;
        if (c.end == End::Close) connection_.reset();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(moved, 0u);
        // 250 ms are 250000 us, and the transfer may end late but not early. The cancelled cases
        // must stay below 100 ms, although their time includes the start of the thread and the
        // wait until the request is in flight.
        if (c.end == End::TimeOut) EXPECT_GE(tookUs, 250000u);
        else EXPECT_LT(tookUs, 100000u);
        const auto calls = windows_.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "CancelIoEx"), calls.end());
        EXPECT_EQ(windows_.inFlight(0), 0u);
        // The pipe keeps its setting until told otherwise, and the request below needs an answer.
        windows_.nakPipe(0, false);
        if (c.end == End::Close) {
            EXPECT_EQ(windows_.openHandles(), 0u);
            // `connection` refers to the object that connection_.reset() has just destroyed, so
            // this case must not reach the request below.
            continue;
        }
        // The card answers the next request.
        EXPECT_EQ(connection.control({0xC0, 0xA2, 0x0100, 0x0000, 16}, read.data(), 1000, moved),
                  TransferStatus::Completed);
        EXPECT_EQ(moved, 16u);
        connection_.reset();
    }
}

// Another thread's control request does not wait behind one the card never
// answers: the default pipe is not held by a time-out policy.
TEST_F(WinUsbBackendTest, AnAbortedControlTransferEndsAloneAndNothingWaitsOutATimeOut)
{
    quor::kit::DeviceConnection& c = open();
    windows_.nakPipe(0, true);
    std::atomic<int> ended{0};
    TransferStatus first = TransferStatus::Failed, second = TransferStatus::Failed;
    uint32_t moved = 0;
    Bytes a(16, 0), b(16, 0);
    std::thread one([&] {
        first = c.control({0xC0, 0xA2, 0x0100, 0x0000, 16}, a.data(), quor::kit::kInfiniteTimeout, moved);
        ++ended;
    });
    std::thread two([&] {
        // A count of its own: `moved` belongs to the first thread, and the two must not write the
        // same variable.
        uint32_t m = 0;
        second = c.control({0xC0, 0xA2, 0x0200, 0x0000, 16}, b.data(), quor::kit::kInfiniteTimeout, m);
        ++ended;
    });
    // Both in flight at once is what the test is about: if the first request held the pipe, the
    // count would stay at 1 and this wait would fail.
    ASSERT_TRUE(eventually([this] { return windows_.inFlight(0) == 2; }));
    const uint64_t before = clock_.nowUs();
    // The abort names the endpoint and not a transfer, so this one call ends both requests.
    c.abort(0x00);
    ASSERT_TRUE(eventually([&] { return ended.load() == 2; }));
    one.join();
    two.join();
    EXPECT_EQ(first, TransferStatus::Cancelled);
    EXPECT_EQ(second, TransferStatus::Cancelled);
    EXPECT_LT(clock_.nowUs() - before, 100000u);
    windows_.nakPipe(0, false);
}

// What Windows answers, translated once: each code to the outcome the card
// library reports.
TEST_F(WinUsbBackendTest, WinUsbInitializeOnACardThatLeftIsAGoneCard)
{
    // The failure stays set until failCall gets a 0 for the same name, so the open through the
    // card library below meets it as well. WinUsb_Initialize works on a file already open, so the
    // handle count at the end also shows that the file is closed on this path.
    windows_.failCall("WinUsb_Initialize", ERROR_BAD_COMMAND);
    OpenError error = OpenError::None;
    EXPECT_EQ(backend_->open(quor::kit::kPrimaryInterfaceGuid, 0, error), nullptr);
    EXPECT_EQ(error, OpenError::Gone);
    quor::kit::setActiveBackend(backend_.get());
    {
        CQuorUSBDevice device;
        EXPECT_FALSE(device.open(0));
        EXPECT_EQ(device.lastOpenError(), QuorOpenError::Gone);
    }
    quor::kit::setActiveBackend(nullptr);
    EXPECT_EQ(windows_.openHandles(), 0u);
}

TEST_F(WinUsbBackendTest, AReadTheCardSendsMoreThanAskedIsAnOverflow)
{
    open();
    // Four bytes are waiting when the read of two is posted. With ALLOW_PARTIAL_READS off, WinUSB
    // fails such a read and does not keep the rest for the next one.
    card().raiseInterrupt({0xDE, 0xAD, 0xBE, 0xEF});
    Bytes two(2, 0);
    uint32_t moved = 99;
    EXPECT_EQ(connection_->transfer(kInterruptEndpoint, kAttributesInterrupt, two.data(), 2, 1000, moved),
              TransferStatus::Overflow);
}

// Open goes on where Windows cannot tell the alternate setting or refuses a
// pipe policy: setting 0, and a line in the library log for each policy.
TEST_F(WinUsbBackendTest, OpenGoesOnWithoutTheAlternateSettingOrAPipePolicy)
{
    windows_.failCall("WinUsb_GetCurrentAlternateSetting", ERROR_GEN_FAILURE);
    open();
    EXPECT_EQ(windows_.pipePolicy(kReplyEndpoint, AUTO_CLEAR_STALL), 0u);
    EXPECT_EQ(windows_.pipePolicy(kReplyEndpoint, ALLOW_PARTIAL_READS), 0u);
    connection_.reset();
    // Lifts the first failure, so that the second half of the test meets the refused policies
    // alone.
    windows_.failCall("WinUsb_GetCurrentAlternateSetting", 0);

    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    // Returns the stream used until now. It is put back before the temporary one is closed, so the
    // library does not keep a pointer to a closed stream.
    std::FILE* previous = quor::setLibraryLog(log);
    windows_.failCall("WinUsb_SetPipePolicy", ERROR_INVALID_PARAMETER);
    OpenError error = OpenError::Failed;
    // Opens through the backend itself and not the fixture's open(): the failure is lifted and the
    // log put back before an ASSERT can leave the test.
    connection_ = backend_->open(quor::kit::kPrimaryInterfaceGuid, 0, error);
    windows_.failCall("WinUsb_SetPipePolicy", 0);
    quor::setLibraryLog(previous);
    EXPECT_EQ(error, OpenError::None);
    ASSERT_NE(connection_, nullptr);
    // The same stream is written and then read: C asks for a flush or a reposition between the
    // two, and the reading has to start at the beginning.
    std::fflush(log);
    std::rewind(log);
    std::string text;
    // `ch` is an int so that EOF stays apart from a byte of 0xFF.
    for (int ch; (ch = std::fgetc(log)) != EOF;) text.push_back(static_cast<char>(ch));
    std::fclose(log);
    // 87 is ERROR_INVALID_PARAMETER, the code set above. One line is looked for on each of three
    // pipes: the default pipe, an IN pipe and an OUT pipe.
    for (const char* line : {"WinUSB: pipe 0x00: pipe policy PIPE_TRANSFER_TIMEOUT could not be set (error 87)",
                             "WinUSB: pipe 0x82: pipe policy AUTO_CLEAR_STALL could not be set (error 87)",
                             "WinUSB: pipe 0x04: pipe policy SHORT_PACKET_TERMINATE could not be set (error 87)"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The card works all the same.
    uint32_t moved = 0;
    Bytes write = kWriteCommand;
    EXPECT_EQ(bulk(kCommandEndpoint, write, 1000, moved), TransferStatus::Completed);
}

TEST_F(WinUsbBackendTest, StringsAreAskedInTheCardsFirstLanguage)
{
    // `table` holds the languages the card offers, `asked` the one the backend must then use: the
    // first entry, even where US English comes second, and 0x0409 when the card offers none.
    struct Case {
        const char* name;
        std::vector<uint16_t> table;
        uint16_t asked;
    };
    const Case cases[] = {
        {"German first", {0x0407, 0x0409}, 0x0407},
        {"US English", {0x0409}, 0x0409},
        {"no table", {}, 0x0409},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windows_.setLanguages(c.table);
        windows_.clearCalls();
        const quor::kit::DeviceInfo& info = open().info();
        EXPECT_EQ(info.serialNumber, u"KELSIM0000000001");
        EXPECT_FALSE(info.manufacturer.empty());
        EXPECT_FALSE(info.product.empty());
        // Closed before the listing, which opens the card itself to ask for its strings; a card
        // that is still held refuses a second open.
        connection_.reset();
        const auto listed = backend_->list(quor::kit::kPrimaryInterfaceGuid);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].serialNumber, u"KELSIM0000000001");
        const std::vector<uint16_t> asked = windows_.stringLanguages();
        // Three strings at the open and three for the listing, all in that language.
        EXPECT_EQ(asked, std::vector<uint16_t>(6, c.asked));
    }
}

TEST_F(WinUsbBackendTest, AControlTransferOverFourKilobytesFailsAndReachesNothing)
{
    quor::kit::DeviceConnection& c = open();
    // Drops earlier records, so that the empty list below speaks of the refused request alone.
    card().clearTransfers();
    Bytes big(4097, 0x5A);
    uint32_t moved = 99;
    EXPECT_EQ(c.control({0x40, 0xA2, 0x0000, 0x0000, 4097}, big.data(), 1000, moved), TransferStatus::Failed);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(card().transfers().empty());
    // One byte less than the refused length, so the limit is tried from both sides.
    Bytes page(4096, 0x5A);
    EXPECT_EQ(c.control({0x40, 0xA2, 0x0000, 0x0000, 4096}, page.data(), 1000, moved), TransferStatus::Completed);
    EXPECT_EQ(moved, 4096u);
}

// The model refuses what Windows refuses, so that the backend cannot lean on
// a leniency the real system lacks.
TEST_F(WinUsbBackendTest, TheModelFailsWhatTheDocumentationSaysFails)
{
    // Calls the function table directly, past the backend, so that each call's own result and
    // error code are checked. GetLastError() is read right after the call it belongs to, before
    // another can replace the code.
    const quor::kit::WinUsbApi& api = windows_.api();
    const GUID& guid = quor::kit::kPrimaryInterfaceGuid;
    HDEVINFO set = api.SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA item{};
    item.cbSize = sizeof item;
    ASSERT_TRUE(api.SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 0, &item));
    // One card is present, at index 0, so index 1 ends the enumeration. `item` is used again below
    // and must still describe the first card after this failing call.
    EXPECT_FALSE(api.SetupDiEnumDeviceInterfaces(set, nullptr, &guid, 1, &item));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    DWORD required = 0;
    // Asks for the size first: without a buffer the call fails, but it stores the number of bytes
    // it needs in `required`.
    EXPECT_FALSE(api.SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Rounds up to whole DWORDs: 150 bytes give 37 + 1 elements, or 152 bytes. DWORD elements also
    // give the structure its alignment, which a plain byte buffer would not promise.
    std::vector<DWORD> storage(required / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    // The size of the structure's fixed part, not of the buffer; the buffer's size goes in as an
    // argument of the call.
    detail->cbSize = sizeof *detail;
    // Two bytes fewer than needed fail like no buffer at all: the size passed counts, not the
    // storage behind it.
    EXPECT_FALSE(api.SetupDiGetDeviceInterfaceDetailW(set, &item, detail, required - 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(api.SetupDiGetDeviceInterfaceDetailW(set, &item, detail, required, nullptr, nullptr));
    const std::wstring path = detail->DevicePath;
    EXPECT_TRUE(api.SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(api.SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // WinUSB needs an overlapped file.
    HANDLE file = api.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    EXPECT_FALSE(api.WinUsb_Initialize(file, &usb));
    EXPECT_TRUE(api.CloseHandle(file));
    // The same open with FILE_FLAG_OVERLAPPED added, the one difference from the file refused
    // above.
    file = api.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_TRUE(api.WinUsb_Initialize(file, &usb));

    // A pipe that is not the interface's.
    UCHAR buffer[8] = {};
    // One OVERLAPPED serves several requests in turn, which works because each has failed at once
    // or has ended before the next one gets it.
    OVERLAPPED ov{};
    // A manual-reset event: it stays signalled after the WaitForSingleObject below has seen it.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(api.WinUsb_WritePipe(usb, 0x03, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A pending read: not complete without waiting, aborted by AbortPipe.
    EXPECT_FALSE(api.WinUsb_ReadPipe(usb, kReplyEndpoint, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD moved = 0;
    // Waits until the read has reached the card, so that the checks and the abort below meet a
    // read under way.
    ASSERT_TRUE(pendingInCard(kReplyEndpoint));
    EXPECT_FALSE(api.WinUsb_GetOverlappedResult(usb, &ov, &moved, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_TRUE(api.WinUsb_AbortPipe(usb, kReplyEndpoint));
    // A wait of 0 ms only looks at the event, so the read must already have ended when
    // WinUsb_AbortPipe returns.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(api.WinUsb_GetOverlappedResult(usb, &ov, &moved, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // A control buffer over 4 KB.
    WINUSB_SETUP_PACKET setup{0x40, 0xA2, 0, 0, 0};
    std::vector<UCHAR> big(4097);
    // The setup packet's own length is 0; 4097 reaches the call only as the buffer's length.
    EXPECT_FALSE(api.WinUsb_ControlTransfer(usb, setup, big.data(), 4097, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Unplugged: the pending read ends with ERROR_NO_SUCH_DEVICE, a new one
    // fails with ERROR_BAD_COMMAND.
    EXPECT_FALSE(api.WinUsb_ReadPipe(usb, kInterruptEndpoint, buffer, 4, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(pendingInCard(kInterruptEndpoint));
    card().unplug();
    // Waits for the end with TRUE, because the read was pending when the card left and has to be
    // ended by the unplugging itself.
    EXPECT_FALSE(api.WinUsb_GetOverlappedResult(usb, &ov, &moved, TRUE));
    EXPECT_EQ(GetLastError(), 433u);
    EXPECT_FALSE(api.WinUsb_ReadPipe(usb, kInterruptEndpoint, buffer, 4, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_COMMAND));

    // Handles already given back.
    EXPECT_TRUE(api.WinUsb_Free(usb));
    EXPECT_FALSE(api.WinUsb_ReadPipe(usb, kReplyEndpoint, buffer, sizeof buffer, nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(api.WinUsb_Free(usb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(api.CloseHandle(file));
    EXPECT_FALSE(api.CloseHandle(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The event was made by the system's own CreateEventW, outside the function table, and is
    // closed outside it too.
    CloseHandle(ov.hEvent);

    // A path no card has.
    EXPECT_EQ(api.CreateFileW(L"\\\\?\\usb#vid_1209&pid_0001#nosuchcard#{x}", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                              nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Covers the refused calls as well: a failed WinUsb_Initialize or CreateFileW must not leave a
    // handle counted as open.
    EXPECT_EQ(windows_.openHandles(), 0u);
}

}  // namespace
}  // namespace quortest
