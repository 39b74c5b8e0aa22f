#pragma once
// A headless form: its controls, the active control and the queue of events
// the controls raise. A skin (the Qt widgets, or a test) feeds the user's
// input through the User* operations and watches the observers; handlers
// run when the queue is processed, one event at a time.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::form {

class Form;
class MessageBoxes;

enum class ControlKind {
    kPage,
    kTabStrip,
    kFrame,
    kLabel,
    kTextBox,
    kCheckBox,
    kOptionButton,
    kComboBox,
    kListBox,
    kListView,
    kCommandButton,
};

// A place in twips relative to the containing control.
struct Place {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
};

class Control {
public:
    Control(Form& form, ControlKind kind, std::string name, Control* parent, Place place,
            std::string caption);
    virtual ~Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    ControlKind Kind() const { return kind_; }
    const std::string& Name() const { return name_; }
    Control* Parent() const { return parent_; }
    const Place& GetPlace() const { return place_; }
    const std::string& Caption() const { return caption_; }
    Form& Owner() const { return form_; }

    // The free text every control carries for its handlers.
    std::string Tag;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    // Controls that can hold the focus.
    bool CanFocus() const;

    std::function<void()> GotFocus;
    std::function<void()> LostFocus;
    std::function<void()> Click;

protected:
    // Tells the skin that the control's state changed.
    void Changed();
    // Runs the Click handler now (a change made from code).
    void RaiseClick();
    // Queues the Click handler (a change made by the user).
    void PostClick();

private:
    Form& form_;
    ControlKind kind_;
    std::string name_;
    Control* parent_;
    Place place_;
    std::string caption_;
    bool enabled_ = true;
};

enum class MessageButtons { kOk, kYesNoCancel };
enum class MessageAnswer { kOk, kYes, kNo, kCancel };

class Form {
public:
    explicit Form(std::string caption);
    ~Form();
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    const std::string& Caption() const { return caption_; }

    // Creates a control owned by the form; controls live as long as it.
    template <class T, class... Args>
    T& Add(Args&&... args)
    {
        auto control = std::make_unique<T>(*this, std::forward<Args>(args)...);
        T& result = *control;
        controls_.push_back(std::move(control));
        return result;
    }
    const std::vector<std::unique_ptr<Control>>& Controls() const { return controls_; }
    Control* Find(std::string_view name) const;

    // The control the form counts as focused, or null before any.
    Control* ActiveControl() const { return active_; }
    // Moves the focus from code. Run from a handler while events are queued, it
    // drops them: the user's action that took the focus away is overruled, and
    // the move starts from the control whose GotFocus ran last.
    void SetFocus(Control& control);
    // The user moved the focus (the skin or a test); queues LostFocus of the
    // control that had it and GotFocus of the new one when they differ.
    void UserMovedFocus(Control& control);
    // A test's Tab or click into a control: the focus moves and its events run.
    void UserFocus(Control& control)
    {
        UserMovedFocus(control);
        ProcessPendingEvents();
    }

    void Post(std::function<void()> event);
    // Runs every queued event, the ones queued meanwhile included ("process
    // pending window events"); may be called from a handler.
    void ProcessPendingEvents();
    // As ProcessPendingEvents, but does nothing while a handler is running
    // (a skin's event loop turning inside a message box).
    void DeliverPostedEvents();
    bool HasPendingEvents() const { return !queue_.empty(); }

    // Message boxes; the form's caption is the title when none is given.
    void SetMessageBoxes(MessageBoxes* boxes) { boxes_ = boxes; }
    MessageAnswer ShowMessage(std::string_view text, std::string_view title = {},
                              MessageButtons buttons = MessageButtons::kOk);

    // Closing: QueryUnload returns true to refuse it.
    std::function<bool()> QueryUnload;
    // Asks QueryUnload; closes the form and returns true unless refused.
    bool RequestClose();
    bool IsClosed() const { return closed_; }

    // Observers for a skin.
    std::function<void(Control&)> onControlChanged;
    std::function<void(Control&)> onFocusRequested;
    std::function<void()> onEventsPosted;
    std::function<void()> onClosed;

    void NotifyChanged(Control& control)
    {
        if (onControlChanged) onControlChanged(control);
    }

private:
    void MoveFocus(Control& control);

    std::string caption_;
    std::vector<std::unique_ptr<Control>> controls_;
    Control* active_ = nullptr;
    Control* lastGot_ = nullptr;
    std::deque<std::function<void()>> queue_;
    int depth_ = 0;
    MessageBoxes* boxes_ = nullptr;
    bool closed_ = false;
};

// Message boxes behind an interface the skin implements and tests script.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual MessageAnswer Show(std::string_view text, std::string_view title,
                               MessageButtons buttons) = 0;
};

struct ShownMessage {
    std::string text;
    std::string title;
    MessageButtons buttons;
};

// Answers from a script, in order; OK boxes need no answer, and a question
// without one is answered Cancel. Records every box shown.
class ScriptedMessageBoxes : public MessageBoxes {
public:
    void Answer(MessageAnswer answer) { answers_.push_back(answer); }
    MessageAnswer Show(std::string_view text, std::string_view title,
                       MessageButtons buttons) override;
    std::vector<ShownMessage> shown;
    // Runs while a box is shown, before it is answered.
    std::function<void()> whileShown;

private:
    std::deque<MessageAnswer> answers_;
};

}  // namespace kelvo::form
