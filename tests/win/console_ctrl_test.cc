// The console-control handler and its stop queue, driven by calling the
// handler the way the system does: once per event, each on a thread of its
// own where the handler must not return.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform.h"
#include "platform_win.h"

namespace api::platform {
namespace {

// Event codes the system does not send to console-control handlers.
constexpr DWORD kOtherEvents[] = {3, 4, 7, 100, 0xFFFFFFFF};

// A queue of the test's own, its event closed afterwards.
struct TestQueue {
  StopQueue queue;
  TestQueue() = default;
  TestQueue(const TestQueue&) = delete;
  TestQueue& operator=(const TestQueue&) = delete;
  ~TestQueue() {
    if (queue.ready != nullptr) CloseHandle(queue.ready);
  }
};

// One call of the handler on a thread of its own, as the system makes it.
// Never freed: a call that never returns keeps using it.
struct HandlerCall {
  StopQueue* queue = nullptr;
  DWORD event = 0;
  std::atomic<bool> returned{false};
  BOOL result = FALSE;
  HANDLE thread = nullptr;
};

DWORD WINAPI RunHandlerCall(void* param) {
  auto* call = static_cast<HandlerCall*>(param);
  call->result = HandleConsoleCtrl(*call->queue, call->event);
  call->returned = true;
  return 0;
}

HandlerCall* StartHandlerCall(StopQueue& queue, DWORD event) {
  auto* call = new HandlerCall;
  call->queue = &queue;
  call->event = event;
  call->thread = CreateThread(nullptr, 0, RunHandlerCall, call, 0, nullptr);
  return call;
}

// The handler must still be inside the call: it was seen to deliver, and a
// short look finds its thread running. (A handler that wrongly returned
// would almost always be caught; one that correctly blocks always passes.)
void ExpectStillBlocked(HandlerCall& call) {
  EXPECT_EQ(WaitForSingleObject(call.thread, 100),
            static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(call.returned);
}

TEST(ConsoleCtrl, EveryEventGetsTheSystemDefaultBeforeTheQueueIsRegistered) {
  TestQueue t;
  const DWORD events[] = {CTRL_C_EVENT,
                          CTRL_BREAK_EVENT,
                          CTRL_CLOSE_EVENT,
                          CTRL_LOGOFF_EVENT,
                          CTRL_SHUTDOWN_EVENT,
                          3,
                          100};
  for (DWORD event : events) {
    SCOPED_TRACE(event);
    EXPECT_EQ(HandleConsoleCtrl(t.queue, event), FALSE);
    EXPECT_EQ(t.queue.slot.load(), StopSignal::kNone);
  }
}

TEST(ConsoleCtrl, InterruptsAreQueuedAndReturnAtOnce) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    SCOPED_TRACE(event);
    TestQueue t;
    RegisterStopQueue(t.queue);
    EXPECT_EQ(HandleConsoleCtrl(t.queue, event), TRUE);
    EXPECT_EQ(t.queue.slot.load(), StopSignal::kInterrupt);
    EXPECT_EQ(WaitForStop(t.queue), StopSignal::kInterrupt);
    EXPECT_EQ(t.queue.phase.load(), StopPhase::kClosed);
  }
}

TEST(ConsoleCtrl, OtherEventsGetTheSystemDefaultWhileRegistered) {
  TestQueue t;
  RegisterStopQueue(t.queue);
  for (DWORD event : kOtherEvents) {
    SCOPED_TRACE(event);
    EXPECT_EQ(HandleConsoleCtrl(t.queue, event), FALSE);
    EXPECT_EQ(t.queue.slot.load(), StopSignal::kNone);
  }
}

TEST(ConsoleCtrl, EventsThatFindTheSlotFullAreDroppedWithoutBlocking) {
  TestQueue t;
  RegisterStopQueue(t.queue);
  ASSERT_EQ(HandleConsoleCtrl(t.queue, CTRL_BREAK_EVENT), TRUE);
  // Called on this thread: if the handler blocked, the test would hang.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HandleConsoleCtrl(t.queue, CTRL_C_EVENT), TRUE);
  }
  EXPECT_EQ(t.queue.slot.load(), StopSignal::kInterrupt);
  EXPECT_EQ(WaitForStop(t.queue), StopSignal::kInterrupt);
}

TEST(ConsoleCtrl, InterruptsAfterTheWaitAreDroppedSoTheExitStatusStays) {
  TestQueue t;
  RegisterStopQueue(t.queue);
  ASSERT_EQ(HandleConsoleCtrl(t.queue, CTRL_C_EVENT), TRUE);
  ASSERT_EQ(WaitForStop(t.queue), StopSignal::kInterrupt);
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    EXPECT_EQ(HandleConsoleCtrl(t.queue, event), TRUE);
  }
  for (DWORD event : kOtherEvents) {
    EXPECT_EQ(HandleConsoleCtrl(t.queue, event), FALSE);
  }
  EXPECT_EQ(t.queue.slot.load(), StopSignal::kInterrupt);
}

TEST(ConsoleCtrl, CloseLogoffAndShutdownEndTheWaitAndNeverReturn) {
  for (DWORD event :
       {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    // Never freed: the blocked handler thread holds on to it.
    auto* queue = new StopQueue;
    RegisterStopQueue(*queue);
    HandlerCall* call = StartHandlerCall(*queue, event);
    ASSERT_NE(call->thread, nullptr);
    EXPECT_EQ(WaitForStop(*queue), StopSignal::kTerminate);
    ExpectStillBlocked(*call);
  }
}

TEST(ConsoleCtrl,
     ACloseEventThatFindsTheSlotFullIsDroppedAndStillNeverReturns) {
  auto* queue = new StopQueue;
  RegisterStopQueue(*queue);
  ASSERT_EQ(HandleConsoleCtrl(*queue, CTRL_C_EVENT), TRUE);
  HandlerCall* call = StartHandlerCall(*queue, CTRL_CLOSE_EVENT);
  ASSERT_NE(call->thread, nullptr);
  ExpectStillBlocked(*call);
  EXPECT_EQ(queue->slot.load(), StopSignal::kInterrupt);
  EXPECT_EQ(WaitForStop(*queue), StopSignal::kInterrupt);
}

TEST(ConsoleCtrl, TheWaitEndsWhenAnotherThreadDelivers) {
  TestQueue t;
  RegisterStopQueue(t.queue);
  HandlerCall* call = StartHandlerCall(t.queue, CTRL_C_EVENT);
  ASSERT_NE(call->thread, nullptr);
  EXPECT_EQ(WaitForStop(t.queue), StopSignal::kInterrupt);
  ASSERT_EQ(WaitForSingleObject(call->thread, INFINITE),
            static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(call->result, TRUE);
  CloseHandle(call->thread);
  delete call;
}

TEST(ConsoleCtrl, AQueueCanBeRegisteredAgainAfterItsWait) {
  TestQueue t;
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    RegisterStopQueue(t.queue);
    EXPECT_EQ(t.queue.slot.load(), StopSignal::kNone);
    EXPECT_EQ(HandleConsoleCtrl(t.queue, event), TRUE);
    EXPECT_EQ(WaitForStop(t.queue), StopSignal::kInterrupt);
  }
}

std::atomic<int> ended_now{0};
void CountEndNow() { ++ended_now; }

// A stop event between registration and the wait (the result line blocked
// on a stalled reader) ends the process at once; once the wait has begun,
// events only go into the slot.
TEST(ConsoleCtrl, AStopBeforeTheWaitEndsAtOnce) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    TestQueue t;
    t.queue.end_now = CountEndNow;
    ended_now = 0;
    RegisterStopQueue(t.queue);
    if (event == CTRL_CLOSE_EVENT) {
      HandlerCall* call = StartHandlerCall(t.queue, event);
      ASSERT_NE(call->thread, nullptr);
      for (int i = 0; i < 5000 && ended_now.load() == 0; ++i) Sleep(1);
      EXPECT_EQ(WaitForStop(t.queue), StopSignal::kTerminate);
      // The hook returned (a real end_now never does), so the handler
      // holds the event as it does during the wait.
      ExpectStillBlocked(*call);
    } else {
      EXPECT_EQ(HandleConsoleCtrl(t.queue, event), TRUE);
      EXPECT_EQ(WaitForStop(t.queue), StopSignal::kInterrupt);
    }
    EXPECT_EQ(ended_now.load(), 1) << event;
  }
  // During the wait: no end_now.
  TestQueue t;
  t.queue.end_now = CountEndNow;
  ended_now = 0;
  RegisterStopQueue(t.queue);
  HandlerCall* call = nullptr;  // started once the wait has begun
  HANDLE waiter = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* q = static_cast<StopQueue*>(p);
        return static_cast<DWORD>(WaitForStop(*q));
      },
      &t.queue, 0, nullptr);
  ASSERT_NE(waiter, nullptr);
  while (t.queue.phase.load() != StopPhase::kWaiting) Sleep(1);
  call = StartHandlerCall(t.queue, CTRL_C_EVENT);
  ASSERT_EQ(WaitForSingleObject(waiter, INFINITE),
            static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_EQ(WaitForSingleObject(call->thread, INFINITE),
            static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(ended_now.load(), 0);
  CloseHandle(waiter);
  CloseHandle(call->thread);
  delete call;
}

// The process's own queue, through the entry points the run uses. The only
// test that touches it: it stays closed once its wait is over. Its end_now
// is swapped for a counter, since the event may come before the wait.
TEST(ConsoleCtrl, TheProcessHandlerFollowsTheRunsRegistrationAndWait) {
  Init();
  EXPECT_EQ(ConsoleCtrlHandler(CTRL_C_EVENT), FALSE);
  EXPECT_NE(ProcessStopQueue().end_now, nullptr);
  ProcessStopQueue().end_now = CountEndNow;
  RegisterStopSignals();
  HandlerCall* call = StartHandlerCall(ProcessStopQueue(), CTRL_BREAK_EVENT);
  ASSERT_NE(call->thread, nullptr);
  WaitForStopSignal();
  EXPECT_EQ(ProcessStopQueue().slot.load(), StopSignal::kInterrupt);
  ASSERT_EQ(WaitForSingleObject(call->thread, INFINITE),
            static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(call->result, TRUE);
  EXPECT_EQ(ConsoleCtrlHandler(CTRL_C_EVENT), TRUE);
  EXPECT_EQ(ConsoleCtrlHandler(3), FALSE);
  CloseHandle(call->thread);
  delete call;
}

}  // namespace
}  // namespace api::platform
