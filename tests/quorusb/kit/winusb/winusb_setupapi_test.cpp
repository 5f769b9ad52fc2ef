// The WinUSB backend's enumeration through the system's own SetupDi: the
// test makes the system list a card under the primary interface GUID (a
// device node, its device interface, and the interface marked linked so
// that present-only enumeration shows it), and the backend must count it,
// name it and open it. The open goes through the model of Windows: no
// driver stands behind the seeded node.
#include "winusb_double.h"

#include "cardsim/sim_backend.h"
#include "cardsim/sim_card.h"

#include "kit/usb_ids.h"
#include "kit/winusb/winusb_backend.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <devguid.h>

#include <string>
#include <vector>

namespace quortest {
namespace {

const wchar_t kInstanceId[] = L"USB\\VID_1209&PID_0001\\KELSIM0000000001";

std::wstring guidText(const GUID& guid)
{
    const std::string text = "{" + quor::kit::guidToString(guid) + "}";
    return std::wstring(text.begin(), text.end());
}

// A device node with an interface of the primary GUID, registered with the
// system for the test's time.
class SeededInterface {
public:
    SeededInterface()
    {
        set_ = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_USB, nullptr);
        if (set_ == INVALID_HANDLE_VALUE) return;
        node_.cbSize = sizeof node_;
        if (!SetupDiCreateDeviceInfoW(set_, kInstanceId, &GUID_DEVCLASS_USB, nullptr, nullptr, 0, &node_) ||
            !SetupDiRegisterDeviceInfo(set_, &node_, 0, nullptr, nullptr, nullptr))
            return;
        registered_ = true;
        SP_DEVICE_INTERFACE_DATA item{};
        item.cbSize = sizeof item;
        if (!SetupDiCreateDeviceInterfaceW(set_, &node_, &quor::kit::kPrimaryInterfaceGuid, nullptr, 0, &item)) return;
        interface_ = item;
        // Present-only enumeration lists an interface once it is linked.
        ok_ = forEachInterfaceKey([](HKEY key) {
            HKEY control = nullptr;
            if (RegCreateKeyExW(key, L"#\\Control", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &control, nullptr) !=
                ERROR_SUCCESS)
                return false;
            const DWORD linked = 1;
            const bool set = RegSetValueExW(control, L"Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked),
                                            sizeof linked) == ERROR_SUCCESS;
            RegCloseKey(control);
            return set;
        });
    }

    ~SeededInterface()
    {
        if (set_ == INVALID_HANDLE_VALUE) return;
        forEachInterfaceKey([](HKEY key) {
            RegDeleteTreeW(key, L"#");
            return true;
        });
        if (interface_.cbSize) SetupDiRemoveDeviceInterface(set_, &interface_);
        if (registered_) SetupDiRemoveDevice(set_, &node_);
        SetupDiDestroyDeviceInfoList(set_);
    }

    bool ok() const { return ok_; }

private:
    // The registry keys of the primary GUID's interfaces of our node.
    template <class F>
    bool forEachInterfaceKey(F f)
    {
        const std::wstring classKey =
            L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + guidText(quor::kit::kPrimaryInterfaceGuid);
        HKEY classes = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, classKey.c_str(), 0, KEY_READ | KEY_WRITE, &classes) != ERROR_SUCCESS)
            return false;
        bool all = true, any = false;
        wchar_t name[512];
        for (DWORD i = 0;; ++i) {
            DWORD size = sizeof name / sizeof name[0];
            if (RegEnumKeyExW(classes, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            if (std::wstring(name).find(L"KELSIM0000000001") == std::wstring::npos &&
                std::wstring(name).find(L"kelsim0000000001") == std::wstring::npos)
                continue;
            HKEY key = nullptr;
            if (RegOpenKeyExW(classes, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
                all = false;
                continue;
            }
            any = true;
            all = f(key) && all;
            RegCloseKey(key);
        }
        RegCloseKey(classes);
        return any && all;
    }

    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA node_{};
    SP_DEVICE_INTERFACE_DATA interface_{};
    bool registered_ = false;
    bool ok_ = false;
};

// The model of Windows with the system's own SetupDi in place of its.
quor::kit::WinUsbApi withSystemSetupDi(const quor::kit::WinUsbApi& model)
{
    const quor::kit::WinUsbApi& system = quor::kit::systemWinUsbApi();
    quor::kit::WinUsbApi api = model;
    api.SetupDiGetClassDevsW = system.SetupDiGetClassDevsW;
    api.SetupDiEnumDeviceInterfaces = system.SetupDiEnumDeviceInterfaces;
    api.SetupDiGetDeviceInterfaceDetailW = system.SetupDiGetDeviceInterfaceDetailW;
    api.SetupDiDestroyDeviceInfoList = system.SetupDiDestroyDeviceInfoList;
    return api;
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

class SystemSetupDi : public ::testing::Test {
protected:
    void SetUp() override
    {
        quor::platform::setClock(&clock_);
        quorusb_cardsim_backend(&quor::platform::clock);
        cardsim::SimCard::instance().powerCycle();
    }
    void TearDown() override { quor::platform::setClock(nullptr); }

    quor::platform::VirtualClock clock_{1000000};
    WinUsbDouble windows_;
};

TEST_F(SystemSetupDi, BackendCountsNamesAndOpensTheCardsTheSystemLists)
{
    const quor::kit::WinUsbApi api = withSystemSetupDi(windows_.api());
    auto backend = quor::kit::makeWinUsbBackend(api);
    const unsigned before = backend->deviceCount(quor::kit::kPrimaryInterfaceGuid);
    {
        SeededInterface seeded;
        ASSERT_TRUE(seeded.ok()) << "the system did not take the seeded device interface";
        ASSERT_EQ(backend->deviceCount(quor::kit::kPrimaryInterfaceGuid), before + 1);
        EXPECT_EQ(backend->deviceCount(quor::kit::kFallbackInterfaceGuid), 0u);

        const std::wstring path = WinUsbDouble::pathOf(u"KELSIM0000000001");
        const std::string expected = lower(std::string(path.begin(), path.end()));
        const auto cards = backend->list(quor::kit::kPrimaryInterfaceGuid);
        ASSERT_EQ(cards.size(), before + 1);
        unsigned index = 0;
        while (index < cards.size() && lower(cards[index].devicePath) != expected) ++index;
        ASSERT_LT(index, cards.size()) << cards.back().devicePath;
        EXPECT_EQ(cards[index].vendorId, quor::kit::kDefaultPrimaryId.vendor);
        EXPECT_EQ(cards[index].productId, quor::kit::kDefaultPrimaryId.product);
        EXPECT_EQ(cards[index].serialNumber, u"KELSIM0000000001");

        quor::kit::OpenError error = quor::kit::OpenError::Failed;
        auto connection = backend->open(quor::kit::kPrimaryInterfaceGuid, index, error);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(error, quor::kit::OpenError::None);
        EXPECT_EQ(connection->info().serialNumber, u"KELSIM0000000001");
        EXPECT_EQ(lower(connection->info().devicePath), expected);
    }
    // Cleaned up: the system lists what it listed before.
    EXPECT_EQ(backend->deviceCount(quor::kit::kPrimaryInterfaceGuid), before);
}

}  // namespace
}  // namespace quortest
