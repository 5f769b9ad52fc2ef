#include "card_session.h"

#include "arguments.h"
#include "exit_codes.h"
#include "../system_texts.h"

#include <cstdio>

namespace kelcard {

const char* const kNoCardHint = kel::texts::kCardNoCard;

std::string placeOf(const quor::kit::CardListing& card)
{
    if (card.address == 0) return "path " + card.devicePath;
    return "bus " + std::to_string(card.bus) + " address " + std::to_string(card.address);
}

namespace {

std::string describe(const quor::kit::CardListing& card)
{
    std::string out = "card " + std::to_string(card.index) + " (" + placeOf(card);
    if (!card.serialNumber.empty()) out += ", serial " + card.serialNumber;
    return out + ")";
}

std::string attachedList(const std::vector<quor::kit::CardListing>& cards)
{
    std::string out;
    for (const auto& card : cards) out += (out.empty() ? "" : "; ") + describe(card);
    return out;
}

}  // namespace

CardDevice& CardSession::device()
{
    if (!device_) open();
    return *device_;
}

const quor::kit::CardListing& CardSession::listing()
{
    device();
    return listing_;
}

void CardSession::open()
{
    const std::vector<quor::kit::CardListing> cards = quor::kit::listCards();
    if (cards.empty()) throw ToolError(kExitNoCard, kNoCardHint);

    const quor::kit::CardListing* chosen = nullptr;
    if (!choice_.serial.empty()) {
        for (const auto& card : cards)
            if (card.serialNumber == choice_.serial) chosen = &card;
        if (!chosen)
            throw ToolError(kExitNoCard, "no card with serial number " + choice_.serial + " (attached: " +
                                             attachedList(cards) + ")");
    } else if (!choice_.usb.empty()) {
        const size_t colon = choice_.usb.find(':');
        if (colon == std::string::npos) throw usageError("--usb wants BUS:ADDR, not '" + choice_.usb + "'");
        const auto bus = parseNumber(choice_.usb.substr(0, colon), "--usb BUS", 255);
        const auto address = parseNumber(choice_.usb.substr(colon + 1), "--usb ADDR", 127);
        for (const auto& card : cards)
            if (card.bus == bus && card.address == address) chosen = &card;
        if (!chosen)
            throw ToolError(kExitNoCard, "no card at USB " + choice_.usb + " (attached: " + attachedList(cards) + ")");
    } else {
        const unsigned index = choice_.index < 0 ? 0u : static_cast<unsigned>(choice_.index);
        if (index >= cards.size())
            throw ToolError(kExitNoCard, "there is no card " + std::to_string(index) + " (attached: " +
                                             attachedList(cards) + ")");
        chosen = &cards[index];
    }
    listing_ = *chosen;

    out_.verbose("opening " + describe(listing_));
    auto device = std::make_unique<CardDevice>();
    if (!device->open(static_cast<uint8_t>(listing_.index))) {
        const std::string which = describe(listing_);
        switch (device->lastOpenError()) {
        case QuorOpenError::NoPermission:
            throw ToolError(kExitNoAccess, "no permission to open " + which + ": " + kel::texts::kCardNoPermission);
        case QuorOpenError::Busy:
            throw ToolError(kExitNoAccess, which + kel::texts::kCardInUse);
        case QuorOpenError::NoCard:
        case QuorOpenError::Gone:
            throw ToolError(kExitNoCard, which + " went away before it could be opened");
        default:
            throw ToolError(kExitCardFailure, which + " was found but could not be opened");
        }
    }
    device_ = std::move(device);
}

bool CardSession::stillAttached()
{
    for (const auto& card : quor::kit::listCards())
        // A card this program holds cannot be asked for its strings where
        // an open is exclusive (WinUSB): an empty serial is no other card.
        if (card.devicePath == listing_.devicePath &&
            (card.serialNumber.empty() || card.serialNumber == listing_.serialNumber))
            return true;
    return false;
}

void CardSession::check(int32_t code, const std::string& what)
{
    if (code == QUOR_OK) return;
    char text[64];
    device().errorCode2String(text, sizeof text, code);
    const std::string failure = what + ": " + text + " (card error " + std::to_string(code) + ")";
    // A card pulled out, or reset, mid-command fails its transfers like a
    // faulty one: the listing tells the two apart.
    if ((code == QUOR_ERR_TRANSFER || code == QUOR_ERR_NOT_OPEN) && device_ && !stillAttached())
        throw CardFailure(code, failure + ": the card is gone (unplugged or reset); plug it in again (check the "
                                          "cable), then run the command again",
                          kExitNoCard);
    throw CardFailure(code, failure);
}

}  // namespace kelcard
