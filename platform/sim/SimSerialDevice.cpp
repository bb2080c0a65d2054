// SPDX-License-Identifier: MIT
#include "SimSerialDevice.h"

#include <algorithm>
#include <cmath>

#include "SimComm.h"
#include "SimPlatform.h"

namespace tkr740::sim {

namespace {

// Ten bits per byte (start, eight data, stop) at the line's rate.
double ByteMs(uint32_t baud)
{
    // A rate of 0 is treated as 9600 so the division cannot fail. For example, at 9600 baud one
    // byte takes 10000/9600 ≈ 1.04 ms, and at 115200 baud about 0.087 ms.
    return baud == 0 ? 10000.0 / 9600.0 : 10000.0 / static_cast<double>(baud);
}

} // namespace

double SimSerialDevice::Now() const
{
    return static_cast<double>(m_platform->Now());
}

void SimSerialDevice::Send(std::string_view bytes, std::optional<uint32_t> atMs)
{
    Send(std::vector<uint8_t>(bytes.begin(), bytes.end()), atMs);
}

void SimSerialDevice::Send(const std::vector<uint8_t>& bytes, std::optional<uint32_t> atMs)
{
    if (bytes.empty() || m_platform == nullptr)
        return;
    const double now = Now();
    Chunk c;
    c.bytes = bytes;
    // A chunk starts at the latest of three times: the requested time, now, and the end of the
    // earlier chunks. Chunks therefore never overlap on the wire, and a requested time in the past
    // means now. Example: now 100, wire free at 110, atMs 105 gives a start of 110.
    c.start = std::max(atMs ? static_cast<double>(*atMs) : now, std::max(now, m_wireFreeAt));
    c.byteMs = ByteMs(m_baud);
    // The wire stays busy until this chunk's last byte has arrived. Example: 4 bytes at 9600 baud
    // starting at 110 keep it busy until about 114.17.
    m_wireFreeAt = c.start + c.byteMs * static_cast<double>(bytes.size());
    m_queue.push_back(std::move(c));
}

std::size_t SimSerialDevice::Pending() const
{
    std::size_t n = 0;
    for (const auto& c : m_queue)
        n += c.bytes.size() - c.delivered;
    return n;
}

void SimSerialDevice::Disappear()
{
    m_present = false;
    m_queue.clear();
    // Freeing the wire at the present time means bytes sent after Plug() start from then, not from
    // the end of the dropped chunks.
    if (m_platform)
        m_wireFreeAt = Now();
    if (m_comm) {
        m_comm->LoseDevice();
        m_comm = nullptr;
    }
    m_open = false;
    m_dtr = m_rts = false;
}

std::size_t SimSerialDevice::TakeArrived(std::vector<uint8_t>* pInto)
{
    const double now = Now();
    std::size_t n = 0;
    while (!m_queue.empty()) {
        Chunk& c = m_queue.front();
        // Only the front chunk can be partly delivered. The break below keeps later chunks waiting
        // until every byte of the earlier one has arrived.
        while (c.delivered < c.bytes.size() && c.ArrivalOf(c.delivered) <= now) {
            if (pInto)
                pInto->push_back(c.bytes[c.delivered]);
            ++c.delivered;
            ++n;
        }
        if (c.delivered < c.bytes.size())
            break;
        m_queue.erase(m_queue.begin());
    }
    return n;
}

std::optional<uint64_t> SimSerialDevice::NextArrival() const
{
    if (m_queue.empty())
        return std::nullopt;
    const Chunk& c = m_queue.front();
    // The time is rounded up to a whole millisecond, so a pump that runs at that moment finds the
    // byte already arrived. Example: an arrival at 101.04 gives 102.
    return static_cast<uint64_t>(std::ceil(c.ArrivalOf(c.delivered)));
}

} // namespace tkr740::sim
