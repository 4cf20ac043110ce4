/*
 * Turns steady-clock readings into seconds for a timer that can pause, and builds a stopwatch on
 * it. Start moves the base forward by the length of a pause, so times stay plain differences from
 * the base. StopWatch objects share one Timer and keep only their own readings of it.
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
  m_frequency = 1'000'000'000;
  m_available = std::chrono::steady_clock::is_steady;
  Start();
}

void Timer::Start() {
  if (!m_available) return;
  // Stopped at 100 and started at 150, the base moves by 50. Starting a running timer only
  // restarts the GetElapsedTime interval.
  const int64_t now = ReadCounter();
  // The first start (stop count 0) puts the base at now.
  if (m_stopped) m_base_count += now - m_stop_count;
  m_stop_count = 0;
  m_last_count = now;
  m_stopped = false;
}

void Timer::Stop() {
  if (!m_available || m_stopped) return;
  m_stop_count = ReadCounter();
  m_last_count = m_stop_count;
  m_stopped = true;
}

uint32_t Timer::GetTime() const { return static_cast<uint32_t>(ReadCounter()); }

double Timer::GetCurTime() const {
  if (!m_available || m_frequency == 0) return 0.0;
  const int64_t reading = m_stopped ? m_stop_count : ReadCounter();
  return static_cast<double>(reading - m_base_count) / static_cast<double>(m_frequency);
}

double Timer::GetElapsedTime() {
  if (!m_available || m_frequency == 0) return -1.0;
  const int64_t reading = m_stopped ? m_stop_count : ReadCounter();
  const double seconds =
      static_cast<double>(reading - m_last_count) / static_cast<double>(m_frequency);
  m_last_count = reading;
  return seconds;
}

Timer& StopWatch::ClassTimer() {
  static Timer timer;
  return timer;
}

void StopWatch::Start() {
  // While running, m_time holds the start reading; the outermost Stop turns it into a duration.
  if (m_nesting == 0) m_time = ClassTimer().GetCurTime();
  ++m_nesting;
}

void StopWatch::Stop() {
  if (m_nesting == 0) return;
  if (--m_nesting == 0) m_time = ClassTimer().GetCurTime() - m_time;
}

void StopWatch::Hold() {
  m_hold_start = ClassTimer().GetCurTime();
  m_held = true;
}

void StopWatch::Unhold() {
  if (!m_held) return;
  // Started at 10 and held from 12 to 15, the start reading becomes 13, so a Stop at 20 gives 7.
  m_time += ClassTimer().GetCurTime() - m_hold_start;
  m_hold_start = 0;
  m_held = false;
}

void StopWatch::Reset() {
  m_time = 0;
  m_nesting = 0;
}

}  // namespace Vela3D
