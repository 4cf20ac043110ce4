/*
 * Measures seconds on the steady clock and times nested stretches of code. A Timer counts from a
 * base that moves forward by each stopped interval, while a StopWatch keeps only readings, and
 * differences of readings, from one Timer shared by all stopwatches.
 */
#include "engine/timer.h"

#include <chrono>

namespace Vela3D {

int64_t Timer::ReadCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Timer::Timer() {
  m_nFrequency = 1'000'000'000;
  m_bAvailable = std::chrono::steady_clock::is_steady;
  Start();
}

void Timer::Start() {
  if (!m_bAvailable) return;
  // One reading serves base and last count alike. Stopped at count 500 and started at 800, the
  // base moves on by 300, so running time continues where it stood.
  const int64_t now = ReadCounter();
  // The first start (stop count 0) puts the base at now.
  if (m_bStopped) m_nBaseCount += now - m_nStopCount;
  m_nStopCount = 0;
  m_nLastCount = now;
  m_bStopped = false;
}

void Timer::Stop() {
  if (!m_bAvailable || m_bStopped) return;
  m_nStopCount = ReadCounter();
  m_nLastCount = m_nStopCount;
  m_bStopped = true;
}

uint32_t Timer::GetTime() const { return static_cast<uint32_t>(ReadCounter()); }

double Timer::GetCurTime() const {
  if (!m_bAvailable || m_nFrequency == 0) return 0.0;
  const int64_t reading = m_bStopped ? m_nStopCount : ReadCounter();
  return static_cast<double>(reading - m_nBaseCount) / static_cast<double>(m_nFrequency);
}

double Timer::GetElapsedTime() {
  if (!m_bAvailable || m_nFrequency == 0) return -1.0;
  const int64_t reading = m_bStopped ? m_nStopCount : ReadCounter();
  const double seconds =
      static_cast<double>(reading - m_nLastCount) / static_cast<double>(m_nFrequency);
  m_nLastCount = reading;
  return seconds;
}

Timer& StopWatch::ClassTimer() {
  static Timer timer;
  return timer;
}

void StopWatch::Start() {
  // Until the outermost Stop, m_dTime holds the start reading, not a duration.
  if (m_nNesting == 0) m_dTime = ClassTimer().GetCurTime();
  ++m_nNesting;
}

void StopWatch::Stop() {
  if (m_nNesting == 0) return;
  if (--m_nNesting == 0) m_dTime = ClassTimer().GetCurTime() - m_dTime;
}

void StopWatch::Hold() {
  m_dHoldStart = ClassTimer().GetCurTime();
  m_bHeld = true;
}

void StopWatch::Unhold() {
  if (!m_bHeld) return;
  // Moves the start reading later by the held time. Started at 10, held from 12 to 15 and stopped
  // at 20, the start becomes 13 and the result 7.
  m_dTime += ClassTimer().GetCurTime() - m_dHoldStart;
  m_dHoldStart = 0;
  m_bHeld = false;
}

void StopWatch::Reset() {
  m_dTime = 0;
  m_nNesting = 0;
}

}  // namespace Vela3D
