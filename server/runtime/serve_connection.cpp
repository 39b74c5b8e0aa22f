#include "server/runtime/serve_connection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/time.h"
#include "server/http/responses.h"
#include "server/http/socket_io.h"
#include "server/router/router.h"
#include "server/runtime/serving_state.h"
#include "server/runtime/tray_icon.h"

namespace kelvo {

namespace {

// Where a step leaves the connection.
enum Step {
    kGoOn,       // the next step can be taken at once
    kWaitRead,   // wait until the client sends
    kWaitWrite,  // wait until the client takes more of the answer
    kTakeTurn,   // the next request is here already: it waits its turn behind the others
    kClose,
};

// The largest piece a system that sends while it watches is handed at once.
constexpr std::size_t kWatchedSendPiece = 64 * 1024;

class Service {
public:
    Service(WorkerSeat& seat, Connection& connection) : seat_(seat), connection_(connection) {}

    void Run(std::uint8_t order, const ReadyEvent* event);

private:
    RequestWork& Work() { return *connection_.work; }
    // Null when there is no memory for it.
    RequestWork* LendWork();
    void ReturnWork();
    ConnectionContext& Context();

    Step Advance();
    Step Obey(std::uint8_t order);
    Step ReadHead();
    Step FinishHead(LineStatus why);
    Step AnswerHead();
    Step ReadHeldBody();
    Step Route();
    Step ReadScriptBody();
    Step AfterAnswer();
    Step SendRest();
    Step AnswerSent(bool wentOut);
    Step DropBody();
    Step NextRequest();
    Step AnswerEvicted();

    bool HeadTimeIsUp() { return TickCountMs() >= Work().headStartedMs + static_cast<std::uint64_t>(RequestHeadLimitMs()); }
    void Wait(Step step);
    void Close();

    WorkerSeat& seat_;
    Connection& connection_;
    ConnectionContext context_;
    bool contextReady_ = false;
};

RequestWork* Service::LendWork()
{
    if (!connection_.work) {
        if (seat_.spare)
            connection_.work = std::move(seat_.spare);
        else
            connection_.work.reset(new (std::nothrow) RequestWork);
        contextReady_ = false;
    }
    return connection_.work.get();
}

// Work that holds nothing goes back to the seat (or away), so a connection
// between requests costs its record alone.
void Service::ReturnWork()
{
    if (!connection_.work) return;
    RequestWork& work = *connection_.work;
    work.scriptBody.reset();
    work.outbox.Clear();
    work.request.body = {};
    work.ahead.reset();
    work.aheadStart = 0;
    work.aheadCount = 0;
    if (!seat_.spare)
        seat_.spare = std::move(connection_.work);
    else
        connection_.work.reset();
    contextReady_ = false;
}

ConnectionContext& Service::Context()
{
    if (contextReady_) return context_;
    // Lent already: a step that needs the context follows the reading that lent it.
    RequestWork& work = Work();
    context_.workerIndex = seat_.index;
    context_.buffer = seat_.scratch.get();
    context_.bufferSize = static_cast<std::int32_t>(kSeatBufferSize);
    context_.socket = connection_.socket;
    context_.clientAddress = connection_.address;
    context_.keepAlive = work.keepAlive ? 1 : 0;
    context_.outbox = &work.outbox;
    context_.mayWaitForBody = true;
    contextReady_ = true;
    return context_;
}

void Service::Run(std::uint8_t order, const ReadyEvent* event)
{
    Step step = kGoOn;
    if (connection_.phase == ConnectionPhase::kSending && event != nullptr && connection_.work) {
        // A system that sends while it watches says how much went out.
        if (event->sent > 0) Work().outbox.Sent(event->sent);
        if (event->failed) step = AnswerSent(false);
    }
    if (step == kGoOn && order != kNoOrder) step = Obey(order);
    while (step == kGoOn) step = Advance();
    if (step == kClose)
        Close();
    else
        Wait(step);
}

Step Service::Advance()
{
    switch (connection_.phase) {
    case ConnectionPhase::kBetweenRequests:
    case ConnectionPhase::kReadingHead:
        return ReadHead();
    case ConnectionPhase::kReadingBody:
        return ReadHeldBody();
    case ConnectionPhase::kScriptBody:
        return ReadScriptBody();
    case ConnectionPhase::kDroppingBody:
        return DropBody();
    case ConnectionPhase::kSending:
        return SendRest();
    }
    return kClose;
}

// What the main thread found while the connection waited.
Step Service::Obey(std::uint8_t order)
{
    const bool evicted = order == kOrderEvicted;
    switch (connection_.phase) {
    case ConnectionPhase::kBetweenRequests:
        // Silent for the idle limit between requests: closed without a word.
        return kClose;
    case ConnectionPhase::kReadingHead:
        // Past its time or its share of memory the head is refused as one
        // too slow; silent for the idle limit it is dropped.
        return FinishHead(evicted || HeadTimeIsUp() ? kLineOverLimit : kLineFailed);
    case ConnectionPhase::kReadingBody:
        if (evicted) return AnswerEvicted();
        Work().request.body = {};
        return kClose;
    case ConnectionPhase::kScriptBody:
        if (evicted) {
            Work().scriptBody.reset();
            return AnswerEvicted();
        }
        // A client gone quiet before its body ended gets no answer.
        Work().end = Work().scriptBody->Finish(Context(), Work().request, kBodyClientFailed);
        Work().scriptBody.reset();
        return AfterAnswer();
    case ConnectionPhase::kDroppingBody:
        return kClose;
    case ConnectionPhase::kSending:
        return AnswerSent(false);
    }
    return kClose;
}

Step Service::ReadHead()
{
    // Without memory for a request the connection cannot be served.
    if (LendWork() == nullptr) return kClose;
    RequestWork& work = Work();
    for (;;) {
        const char* data = nullptr;
        std::size_t size = 0;
        const bool fromAhead = work.aheadCount > 0;
        if (fromAhead) {
            data = work.ahead.get() + work.aheadStart;
            size = work.aheadCount;
        } else {
            // Checked before every receive: a client that always has a byte
            // in flight runs out of time all the same.
            if (connection_.phase == ConnectionPhase::kReadingHead && HeadTimeIsUp())
                return FinishHead(kLineOverLimit);
            int error = 0;
            long received = SocketReceive(connection_.socket, seat_.input.get(), kSeatBufferSize, &error);
            if (received < 0 && error == kSocketWouldBlock) return kWaitRead;
            if (received <= 0) {
                // A client that leaves between requests just leaves.
                if (connection_.phase == ConnectionPhase::kBetweenRequests) return kClose;
                return FinishHead(kLineFailed);
            }
            data = seat_.input.get();
            size = static_cast<std::size_t>(received);
        }
        if (connection_.phase == ConnectionPhase::kBetweenRequests) {
            work.reader.Begin(work.request);
            work.headStartedMs = TickCountMs();
            connection_.phase = ConnectionPhase::kReadingHead;
        }
        std::size_t taken = 0;
        RequestReader::Progress progress = work.reader.Take(data, size, &taken);
        if (fromAhead) {
            work.aheadStart += taken;
            work.aheadCount -= taken;
            if (work.aheadCount == 0) work.ahead.reset();
        } else if (taken < size) {
            // What came with the head (its body, or the next requests) is
            // read before the socket again.
            std::size_t rest = size - taken;
            work.ahead.reset(new (std::nothrow) char[rest]);
            if (!work.ahead) return kClose;
            std::memcpy(work.ahead.get(), data + taken, rest);
            work.aheadStart = 0;
            work.aheadCount = rest;
        }
        if (progress == RequestReader::kHeadDone) return AnswerHead();
    }
}

Step Service::FinishHead(LineStatus why)
{
    Work().reader.Finish(why);
    return AnswerHead();
}

Step Service::AnswerHead()
{
    RequestWork& work = Work();
    RequestInfo& request = work.request;
    // Decided once, from what the client asked: each answer says whether it
    // leaves room for another request.
    work.keepAlive = WantsKeepAlive(request);
    work.end = kConnectionEnds;
    work.outbox.StartAnswer();
    contextReady_ = false;
    ConnectionContext& context = Context();
    switch (work.reader.Result()) {
    case kParseDropped:
        return kClose;
    case kParseBadVersion:
        work.end = SendErrorResponse(kStatusBadVersion, context, request);
        break;
    case kParseSimpleRequest:
        AnswerSimpleRequest(context, request);
        break;
    case kParseBadRequest:
        SendErrorResponse(kStatusBadRequest, context, request);
        break;
    case kParseNotImplemented:
        SendErrorResponse(kStatusNotImplemented, context, request);
        break;
    case kParseFullRequest: {
        std::size_t taken = 0;
        BodyStatus body =
            BeginBody(request, work.ahead.get() + work.aheadStart, work.ahead ? work.aheadCount : 0, &taken);
        work.aheadStart += taken;
        work.aheadCount -= taken;
        if (work.aheadCount == 0) work.ahead.reset();
        if (body == kBodyRefused) {
            SendErrorResponse(kStatusBadRequest, context, request);
            break;
        }
        connection_.phase = ConnectionPhase::kReadingBody;
        if (body == kBodyNeedsMore) return kGoOn;
        return Route();
    }
    }
    return AfterAnswer();
}

Step Service::ReadHeldBody()
{
    RequestInfo& request = Work().request;
    const std::size_t held = std::min<std::size_t>(request.contentLength, kMaxBodyInMemory);
    while (request.body.size() < held) {
        // Exactly what is still held: the rest of the body stays on the socket.
        std::size_t stored = request.body.size();
        char* room = GrowHeldBody(request);
        if (room == nullptr) {
            SendErrorResponse(kStatusBadRequest, Context(), request);
            return AfterAnswer();
        }
        int error = 0;
        long received = SocketReceive(connection_.socket, room, request.body.size() - stored, &error);
        if (received < 0 && error == kSocketWouldBlock) {
            request.body.resize(stored);
            return kWaitRead;
        }
        if (received <= 0) {
            // Gone before its body: dropped unanswered.
            request.body = {};
            return kClose;
        }
        request.body.resize(stored + static_cast<std::size_t>(received));
    }
    return Route();
}

Step Service::Route()
{
    RequestWork& work = Work();
    ConnectionContext& context = Context();
    work.end = RouteRequest(context, work.request);
    if (work.end == kAnswerWaitsForBody) {
        work.scriptBody = std::move(context.waitingBody);
        connection_.phase = ConnectionPhase::kScriptBody;
        return kWaitRead;
    }
    return AfterAnswer();
}

Step Service::ReadScriptBody()
{
    RequestWork& work = Work();
    ConnectionContext& context = Context();
    BodyWriteResult written = ReceiveRestOfBody(context, work.request, work.scriptBody->File());
    if (written == kBodyStillArriving) return kWaitRead;
    work.end = work.scriptBody->Finish(context, work.request, written);
    KeepUntilAnswerSent(context, std::move(work.scriptBody));
    return AfterAnswer();
}

// A connection whose bytes went past what waiting connections may hold is
// refused as a request too large would be.
Step Service::AnswerEvicted()
{
    RequestWork& work = Work();
    work.request.body = {};
    work.request.bodyUnread = 0;
    work.request.connection.Clear();
    work.keepAlive = false;
    work.outbox.StartAnswer();
    contextReady_ = false;
    SendErrorResponse(kStatusBadRequest, Context(), work.request);
    work.end = kConnectionEnds;
    return AfterAnswer();
}

Step Service::AfterAnswer()
{
    if (Work().outbox.empty()) return AnswerSent(true);
    connection_.phase = ConnectionPhase::kSending;
    return kWaitWrite;
}

Step Service::SendRest()
{
    switch (Work().outbox.Send(connection_.socket, seat_.scratch.get(), kSeatBufferSize)) {
    case Outbox::kBlocked:
        return kWaitWrite;
    case Outbox::kAllSent:
        return AnswerSent(true);
    case Outbox::kFailed:
        break;
    }
    return AnswerSent(false);
}

// An answer has ended, whether all of it went out or not: it counts as served.
Step Service::AnswerSent(bool wentOut)
{
    RequestServed();
    RequestWork& work = Work();
    if (work.outbox.HasLogLine()) {
        std::unique_ptr<DeferredLogLine> line = work.outbox.TakeLogLine();
        WriteDeferredLogLine(Context(), *line, work.outbox.WentOut(), work.outbox.Written());
    }
    work.outbox.Clear();
    if (!wentOut) return kClose;
    work.request.body = {};
    // What of the body nobody took is read first: the next request starts
    // after it, and a connection closed with bytes unread would be reset.
    if (work.request.bodyUnread > 0) {
        connection_.phase = ConnectionPhase::kDroppingBody;
        return kGoOn;
    }
    return NextRequest();
}

Step Service::DropBody()
{
    switch (ReceiveRestOfBody(Context(), Work().request, kInvalidFile)) {
    case kBodyStillArriving:
        return kWaitRead;
    case kBodyWritten:
        return NextRequest();
    default:
        return kClose;
    }
}

Step Service::NextRequest()
{
    RequestWork& work = Work();
    if (!work.keepAlive || work.end != kConnectionMayGoOn) return kClose;
    connection_.phase = ConnectionPhase::kBetweenRequests;
    // A client that asks again before its answer is read waits its turn
    // with the others, its next request read already.
    if (work.aheadCount > 0) return kTakeTurn;
    ReturnWork();
    return kWaitRead;
}

void Service::Wait(Step step)
{
    ServingState& serving = Serving();
    Connection& connection = connection_;
    if (connection.phase == ConnectionPhase::kBetweenRequests && connection.work && connection.work->aheadCount == 0)
        ReturnWork();
    const std::uint64_t now = TickCountMs();
    std::uint64_t deadline = now + static_cast<std::uint64_t>(SocketWaitMs());
    if (connection.phase == ConnectionPhase::kReadingHead)
        deadline = std::min(deadline, Work().headStartedMs + static_cast<std::uint64_t>(RequestHeadLimitMs()));
    const std::size_t held = connection.work ? connection.work->HeldBytes() : 0;
    connection.deadlineMs.store(deadline, std::memory_order_relaxed);
    connection.waitingSinceMs.store(now, std::memory_order_relaxed);
    connection.heldBytes.store(static_cast<std::uint32_t>(held), std::memory_order_relaxed);
    connection.closable.store(connection.phase == ConnectionPhase::kBetweenRequests && !connection.work,
                              std::memory_order_relaxed);

    const std::uint64_t key = ConnectionTable::NextWaitKey(connection);
    const bool first = !connection.inSet;
    connection.inSet = true;
    int watched = 0;
    if (step == kTakeTurn) {
        watched = serving.set.PutBack(connection.socket, key, first);
    } else if (step == kWaitWrite && ReadinessSet::SendsWhileWatching()) {
        std::string_view next = Work().outbox.NextBytes(kWatchedSendPiece);
        watched = serving.set.Watch(connection.socket, key, kWatchWrite, first, next.data(), next.size());
    } else {
        watched = serving.set.Watch(connection.socket, key, step == kWaitWrite ? kWatchWrite : kWatchRead, first);
    }
    if (watched != 0) {
        // A connection that cannot wait cannot be served.
        connection.inSet = !first;
        Close();
        return;
    }
    if (held > 0 && serving.heldBytes.fetch_add(static_cast<std::int64_t>(held)) + static_cast<std::int64_t>(held) >
                        kWaitingBytesBudget &&
        !serving.overBudgetAsked.exchange(true))
        AskMainThread(kAskOverBudget);
    seat_.servingSocket.store(kInvalidSocket);
    // From here on any thread may take the connection: it is not touched again.
    ConnectionTable::BeginWait(connection);
}

void Service::Close()
{
    ReturnWork();
    seat_.servingSocket.store(kInvalidSocket);
    CloseConnection(connection_);
}

}  // namespace

void ServeConnection(WorkerSeat& seat, Connection& connection, const ReadyEvent* event)
{
    seat.servingSocket.store(connection.socket);
    std::uint8_t order = connection.order.exchange(kNoOrder);
    Service service(seat, connection);
    service.Run(order, event);
}

}  // namespace kelvo
