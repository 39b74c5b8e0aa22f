/*
 * Runs a form's focus and events through one queue: user input posts closures,
 * ProcessPendingEvents runs them in order, and depth_ counts the handlers and message boxes in
 * progress so that DeliverPostedEvents knows when to wait. Focus is tracked twice, in active_ as
 * soon as a move is asked for and in lastGot_ once the GotFocus event has run. SetFocus uses the
 * gap between the two to overrule a move whose events are still queued.
 */
#include "control_panel/form/form.h"

namespace kelvo::form {

Control::Control(Form& form, ControlKind kind, std::string name, Control* parent, Place place,
                 std::string caption)
    : form_(form), kind_(kind), name_(std::move(name)), parent_(parent), place_(place),
      caption_(std::move(caption))
{
}

void Control::SetEnabled(bool enabled)
{
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    Changed();
}

bool Control::CanFocus() const
{
    switch (kind_) {
    case ControlKind::kPage:
    case ControlKind::kFrame:
    case ControlKind::kLabel:
        return false;
    default:
        return true;
    }
}

void Control::Changed() { form_.NotifyChanged(*this); }

void Control::RaiseClick()
{
    if (Click) Click();
}

void Control::PostClick()
{
    form_.Post([this] { RaiseClick(); });
}

Form::Form(std::string caption) : caption_(std::move(caption)) {}

Form::~Form() = default;

Control* Form::Find(std::string_view name) const
{
    for (const auto& control : controls_)
        if (control->Name() == name) return control.get();
    return nullptr;
}

void Form::MoveFocus(Control& control)
{
    if (active_ == &control) return;
    Control* previous = active_;
    active_ = &control;
    if (previous != nullptr) Post([previous] {
            if (previous->LostFocus) previous->LostFocus();
        });
    Post([this, &control] {
        lastGot_ = &control;
        if (control.GotFocus) control.GotFocus();
    });
}

void Form::SetFocus(Control& control)
{
    // Example: the user goes from A to B, and A's LostFocus handler calls SetFocus(A). B's queued
    // GotFocus is dropped, active_ returns to A, and MoveFocus then finds A already active, so no
    // further focus events are queued.
    if (depth_ > 0 && !queue_.empty()) {
        queue_.clear();
        active_ = lastGot_;
    }
    MoveFocus(control);
    if (onFocusRequested) onFocusRequested(control);
}

void Form::UserMovedFocus(Control& control)
{
    if (!control.CanFocus()) return;
    MoveFocus(control);
}

void Form::Post(std::function<void()> event)
{
    queue_.push_back(std::move(event));
    if (onEventsPosted) onEventsPosted();
}

void Form::ProcessPendingEvents()
{
    while (!queue_.empty() && !closed_) {
        // Taken off the queue before it runs, because the handler may post events, clear the queue
        // or process it in a nested call.
        std::function<void()> event = std::move(queue_.front());
        queue_.pop_front();
        ++depth_;
        event();
        --depth_;
    }
}

void Form::DeliverPostedEvents()
{
    if (depth_ > 0) return;
    ProcessPendingEvents();
}

MessageAnswer Form::ShowMessage(std::string_view text, std::string_view title,
                                MessageButtons buttons)
{
    std::string_view shownTitle = title.empty() ? std::string_view(caption_) : title;
    if (boxes_ == nullptr) return buttons == MessageButtons::kOk ? MessageAnswer::kOk
                                                                 : MessageAnswer::kCancel;
    // The open box counts as a running handler, so DeliverPostedEvents holds events back until it
    // is answered.
    ++depth_;
    MessageAnswer answer = boxes_->Show(text, shownTitle, buttons);
    --depth_;
    return answer;
}

bool Form::RequestClose()
{
    if (closed_) return true;
    ++depth_;
    bool refused = QueryUnload && QueryUnload();
    --depth_;
    if (refused) return false;
    // Set before onClosed runs, so a RequestClose from that observer returns at once.
    closed_ = true;
    queue_.clear();
    if (onClosed) onClosed();
    return true;
}

MessageAnswer ScriptedMessageBoxes::Show(std::string_view text, std::string_view title,
                                         MessageButtons buttons)
{
    shown.push_back(ShownMessage{std::string(text), std::string(title), buttons});
    if (whileShown) whileShown();
    if (buttons == MessageButtons::kOk) return MessageAnswer::kOk;
    if (answers_.empty()) return MessageAnswer::kCancel;
    MessageAnswer answer = answers_.front();
    answers_.pop_front();
    return answer;
}

}  // namespace kelvo::form
