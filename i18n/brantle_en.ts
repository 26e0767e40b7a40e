<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
    <context>
        <name>CommandFailure</name>
        <message>
            <source>no reply after %1 sends</source>
            <translation>no reply after %1 sends</translation>
        </message>
        <message>
            <source>reply with a bad checksum</source>
            <translation>reply with a bad checksum</translation>
        </message>
        <message>
            <source>reply with an error digit that is no hex digit</source>
            <translation>reply with an error digit that is no hex digit</translation>
        </message>
        <message>
            <source>error digit %1</source>
            <translation>error digit %1</translation>
        </message>
        <message>
            <source>reply rejected</source>
            <translation>reply rejected</translation>
        </message>
        <message>
            <source>refused: no station to send it to</source>
            <translation>refused: no station to send it to</translation>
        </message>
        <message>
            <source>the station disconnected before it answered</source>
            <translation>the station disconnected before it answered</translation>
        </message>
        <message>
            <source>dropped by a change of mode</source>
            <translation>dropped by a change of mode</translation>
        </message>
    </context>
    <context>
        <name>FormPlacement</name>
        <message>
            <source>Cannot write the window placement to %1.</source>
            <translation>Cannot write the window placement to %1.</translation>
        </message>
    </context>
    <context>
        <name>SerialConfigDialog</name>
        <message>
            <source>%1 Properties</source>
            <translation>%1 Properties</translation>
        </message>
        <message>
            <source>None</source>
            <translation>None</translation>
        </message>
        <message>
            <source>Odd</source>
            <translation>Odd</translation>
        </message>
        <message>
            <source>Even</source>
            <translation>Even</translation>
        </message>
        <message>
            <source>Mark</source>
            <translation>Mark</translation>
        </message>
        <message>
            <source>Space</source>
            <translation>Space</translation>
        </message>
        <message>
            <source>Off</source>
            <translation>Off</translation>
        </message>
        <message>
            <source>On</source>
            <translation>On</translation>
        </message>
        <message>
            <source>Handshake</source>
            <translation>Handshake</translation>
        </message>
        <message>
            <source>Toggle</source>
            <translation>Toggle</translation>
        </message>
        <message>
            <source>XOn/XOff when sending</source>
            <translation>XOn/XOff when sending</translation>
        </message>
        <message>
            <source>XOn/XOff when receiving</source>
            <translation>XOn/XOff when receiving</translation>
        </message>
        <message>
            <source>Bits per second:</source>
            <translation>Bits per second:</translation>
        </message>
        <message>
            <source>Data bits:</source>
            <translation>Data bits:</translation>
        </message>
        <message>
            <source>Parity:</source>
            <translation>Parity:</translation>
        </message>
        <message>
            <source>Stop bits:</source>
            <translation>Stop bits:</translation>
        </message>
        <message>
            <source>DTR:</source>
            <translation>DTR:</translation>
        </message>
        <message>
            <source>RTS:</source>
            <translation>RTS:</translation>
        </message>
    </context>
    <context>
        <name>TAlarmDock</name>
        <message>
            <source>Alarms</source>
            <translation>Alarms</translation>
        </message>
        <message>
            <source>Priority</source>
            <translation>Priority</translation>
        </message>
        <message>
            <source>returned, unacknowledged</source>
            <translation>returned, unacknowledged</translation>
        </message>
        <message>
            <source>&amp;Acknowledge</source>
            <translation>&amp;Acknowledge</translation>
        </message>
        <message>
            <source>Acknowledge the selected alarms</source>
            <translation>Acknowledge the selected alarms</translation>
        </message>
        <message>
            <source>Acknowledge s&amp;tation</source>
            <translation>Acknowledge s&amp;tation</translation>
        </message>
        <message>
            <source>Acknowledge every alarm of the selected alarm's station</source>
            <translation>Acknowledge every alarm of the selected alarm's station</translation>
        </message>
        <message>
            <source>Acknowledge a&amp;ll</source>
            <translation>Acknowledge a&amp;ll</translation>
        </message>
        <message>
            <source>Acknowledge every alarm in the list</source>
            <translation>Acknowledge every alarm in the list</translation>
        </message>
        <message>
            <source>&amp;Alarms</source>
            <translation>&amp;Alarms</translation>
        </message>
        <message numerus="yes">
            <source>%n alarm(s) — %1</source>
            <translation>
                <numerusform>%n alarm — %1</numerusform>
                <numerusform>%n alarms — %1</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>%n alarm(s), %1 unacknowledged</source>
            <translation>
                <numerusform>%n alarm, %1 unacknowledged</numerusform>
                <numerusform>%n alarms, %1 unacknowledged</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>TAlarmNotifier</name>
        <message>
            <source>M&amp;ute alarm sound</source>
            <translation>M&amp;ute alarm sound</translation>
        </message>
        <message>
            <source>No beep when an urgent alarm is raised</source>
            <translation>No beep when an urgent alarm is raised</translation>
        </message>
        <message>
            <source>Alarm, priority %1: %2</source>
            <translation>Alarm, priority %1: %2</translation>
        </message>
        <message>
            <source>%1 urgent alarms raised</source>
            <translation>%1 urgent alarms raised</translation>
        </message>
        <message>
            <source>and %1 more</source>
            <translation>and %1 more</translation>
        </message>
    </context>
    <context>
        <name>TStationEditor</name>
        <message>
            <source>identity %1</source>
            <translation>identity %1</translation>
        </message>
        <message>
            <source>Station %1</source>
            <translation>Station %1</translation>
        </message>
        <message>
            <source> s</source>
            <translation> s</translation>
        </message>
        <message>
            <source>no offline alarm</source>
            <translation>no offline alarm</translation>
        </message>
        <message>
            <source>An offline alarm after this long without a valid reply</source>
            <translation>An offline alarm after this long without a valid reply</translation>
        </message>
        <message>
            <source>&amp;Name:</source>
            <translation>&amp;Name:</translation>
        </message>
        <message>
            <source>&amp;Location:</source>
            <translation>&amp;Location:</translation>
        </message>
        <message>
            <source>N&amp;otes:</source>
            <translation>N&amp;otes:</translation>
        </message>
        <message>
            <source>O&amp;ffline after:</source>
            <translation>O&amp;ffline after:</translation>
        </message>
        <message>
            <source>What the elements are called</source>
            <translation>What the elements are called</translation>
        </message>
        <message>
            <source>Element alarms</source>
            <translation>Element alarms</translation>
        </message>
        <message>
            <source>Element</source>
            <translation>Element</translation>
        </message>
        <message>
            <source>Value</source>
            <translation>Value</translation>
        </message>
        <message>
            <source>Priority</source>
            <translation>Priority</translation>
        </message>
        <message>
            <source>Text</source>
            <translation>Text</translation>
        </message>
        <message>
            <source>A&amp;dd alarm</source>
            <translation>A&amp;dd alarm</translation>
        </message>
        <message>
            <source>&amp;Remove alarm</source>
            <translation>&amp;Remove alarm</translation>
        </message>
        <message>
            <source>1 most urgent .. 4</source>
            <translation>1 most urgent .. 4</translation>
        </message>
        <message>
            <source>There is no station list to save to.</source>
            <translation>There is no station list to save to.</translation>
        </message>
        <message>
            <source>The station list could not be saved: %1</source>
            <translation>The station list could not be saved: %1</translation>
        </message>
    </context>
    <context>
        <name>TStationsModel</name>
        <message>
            <source>Station</source>
            <translation>Station</translation>
        </message>
        <message>
            <source>Address</source>
            <translation>Address</translation>
        </message>
        <message>
            <source>Connected since</source>
            <translation>Connected since</translation>
        </message>
        <message>
            <source>Last reply</source>
            <translation>Last reply</translation>
        </message>
        <message>
            <source>Success %</source>
            <translation>Success %</translation>
        </message>
        <message>
            <source>RTT ms</source>
            <translation>RTT ms</translation>
        </message>
        <message>
            <source>RTT mean</source>
            <translation>RTT mean</translation>
        </message>
        <message>
            <source>RTT max</source>
            <translation>RTT max</translation>
        </message>
        <message>
            <source>Bytes in</source>
            <translation>Bytes in</translation>
        </message>
        <message>
            <source>Bytes out</source>
            <translation>Bytes out</translation>
        </message>
        <message>
            <source>Timeouts</source>
            <translation>Timeouts</translation>
        </message>
        <message>
            <source>Bad frames</source>
            <translation>Bad frames</translation>
        </message>
        <message>
            <source>Last failure</source>
            <translation>Last failure</translation>
        </message>
        <message>
            <source>%1 at %2</source>
            <translation>%1 at %2</translation>
        </message>
        <message>
            <source>%1: the last command for it failed: %2 at %3</source>
            <translation>%1: the last command for it failed: %2 at %3</translation>
        </message>
        <message>
            <source>Name</source>
            <translation>Name</translation>
        </message>
        <message>
            <source>Unacknowledged alarm, priority %1</source>
            <translation>Unacknowledged alarm, priority %1</translation>
        </message>
    </context>
    <context>
        <name>TStationsWindow</name>
        <message>
            <source>Stations</source>
            <translation>Stations</translation>
        </message>
        <message>
            <source>Filter (any column)</source>
            <translation>Filter (any column)</translation>
        </message>
        <message>
            <source>Show only the stations whose row contains this text, in any column</source>
            <translation>Show only the stations whose row contains this text, in any column</translation>
        </message>
        <message>
            <source>Stations shown, of all connected</source>
            <translation>Stations shown, of all connected</translation>
        </message>
        <message>
            <source>&amp;Timeline...</source>
            <translation>&amp;Timeline...</translation>
        </message>
        <message>
            <source>&amp;Stations</source>
            <translation>&amp;Stations</translation>
        </message>
        <message numerus="yes">
            <source>%n station(s)</source>
            <translation>
                <numerusform>%n station</numerusform>
                <numerusform>%n stations</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>%1 of %n station(s)</source>
            <translation>
                <numerusform>%1 of %n station</numerusform>
                <numerusform>%1 of %n stations</numerusform>
            </translation>
        </message>
        <message>
            <source>No history is kept.</source>
            <translation>No history is kept.</translation>
        </message>
        <message>
            <source>The history of the chosen station.</source>
            <translation>The history of the chosen station.</translation>
        </message>
        <message>
            <source>&amp;Edit station…</source>
            <translation>&amp;Edit station…</translation>
        </message>
        <message>
            <source>Name, labels and alarms of the chosen station</source>
            <translation>Name, labels and alarms of the chosen station</translation>
        </message>
        <message>
            <source>There is no station list.</source>
            <translation>There is no station list.</translation>
        </message>
    </context>
    <context>
        <name>TTimelineView</name>
        <message>
            <source>Timeline</source>
            <translation>Timeline</translation>
        </message>
        <message>
            <source>The station whose history is drawn</source>
            <translation>The station whose history is drawn</translation>
        </message>
        <message>
            <source>Last hour</source>
            <translation>Last hour</translation>
        </message>
        <message>
            <source>Last day</source>
            <translation>Last day</translation>
        </message>
        <message>
            <source>Last week</source>
            <translation>Last week</translation>
        </message>
        <message>
            <source>How far back the history is drawn, up to now</source>
            <translation>How far back the history is drawn, up to now</translation>
        </message>
        <message>
            <source>&amp;Reload</source>
            <translation>&amp;Reload</translation>
        </message>
        <message>
            <source>Read the history again</source>
            <translation>Read the history again</translation>
        </message>
        <message>
            <source>&amp;Whole span</source>
            <translation>&amp;Whole span</translation>
        </message>
        <message>
            <source>Show the whole span again after zooming or panning</source>
            <translation>Show the whole span again after zooming or panning</translation>
        </message>
        <message>
            <source>&amp;Export CSV...</source>
            <translation>&amp;Export CSV...</translation>
        </message>
        <message>
            <source>Write the events of the range on screen to a CSV file</source>
            <translation>Write the events of the range on screen to a CSV file</translation>
        </message>
        <message>
            <source>What the timeline is doing or found</source>
            <translation>What the timeline is doing or found</translation>
        </message>
        <message>
            <source>Station:</source>
            <translation>Station:</translation>
        </message>
        <message>
            <source>Timeline - %1</source>
            <translation>Timeline - %1</translation>
        </message>
        <message>
            <source>failed</source>
            <translation>failed</translation>
        </message>
        <message>
            <source>connected</source>
            <translation>connected</translation>
        </message>
        <message>
            <source>inputs</source>
            <translation>inputs</translation>
        </message>
        <message>
            <source>outputs</source>
            <translation>outputs</translation>
        </message>
        <message>
            <source>failed command</source>
            <translation>failed command</translation>
        </message>
        <message>
            <source>%1 - %2: %3 events, %4 failed commands</source>
            <translation>%1 - %2: %3 events, %4 failed commands</translation>
        </message>
        <message>
            <source>Reading the history...</source>
            <translation>Reading the history...</translation>
        </message>
        <message>
            <source>No station chosen.</source>
            <translation>No station chosen.</translation>
        </message>
        <message>
            <source>No history is kept.</source>
            <translation>No history is kept.</translation>
        </message>
        <message>
            <source>Export CSV</source>
            <translation>Export CSV</translation>
        </message>
        <message>
            <source>Cannot write %1: %2</source>
            <translation>Cannot write %1: %2</translation>
        </message>
        <message>
            <source>CSV (*.csv)</source>
            <translation>CSV (*.csv)</translation>
        </message>
        <message>
            <source>%1 (%2)</source>
            <translation>%1 (%2)</translation>
        </message>
    </context>
    <context>
        <name>TfrmMain</name>
        <message>
            <source>Show state of the input (gray=OFF, green=ON).</source>
            <translation>Show state of the input (gray=OFF, green=ON).</translation>
        </message>
        <message>
            <source>E&amp;xit</source>
            <translation>E&amp;xit</translation>
        </message>
        <message>
            <source>Exit</source>
            <translation>Exit</translation>
        </message>
        <message>
            <source>Quits the application</source>
            <translation>Quits the application</translation>
        </message>
        <message>
            <source>Abou&amp;t</source>
            <translation>Abou&amp;t</translation>
        </message>
        <message>
            <source>&amp;Settings...</source>
            <translation>&amp;Settings...</translation>
        </message>
        <message>
            <source>Terminal</source>
            <translation>Terminal</translation>
        </message>
        <message>
            <source>&amp;Mode</source>
            <translation>&amp;Mode</translation>
        </message>
        <message>
            <source>&amp;Fleet mode</source>
            <translation>&amp;Fleet mode</translation>
        </message>
        <message>
            <source>Every station its own command cycle; the panel shows one station</source>
            <translation>Every station its own command cycle; the panel shows one station</translation>
        </message>
        <message>
            <source>&amp;MQTT...</source>
            <translation>&amp;MQTT...</translation>
        </message>
        <message>
            <source>Settings of the bridge to an MQTT broker</source>
            <translation>Settings of the bridge to an MQTT broker</translation>
        </message>
        <message>
            <source> Connection </source>
            <translation> Connection </translation>
        </message>
        <message>
            <source>Waiting for connection</source>
            <translation>Waiting for connection</translation>
        </message>
        <message>
            <source>Listen on TCP port 5700</source>
            <translation>Listen on TCP port 5700</translation>
        </message>
        <message>
            <source>Reading the inputs has failed: no valid reply after 10 sends.</source>
            <translation>Reading the inputs has failed: no valid reply after 10 sends.</translation>
        </message>
        <message>
            <source>The last command for this output has failed: no valid reply after 10 sends.</source>
            <translation>The last command for this output has failed: no valid reply after 10 sends.</translation>
        </message>
        <message>
            <source> Inputs </source>
            <translation> Inputs </translation>
        </message>
        <message>
            <source>Input X%1: green when on</source>
            <translation>Input X%1: green when on</translation>
        </message>
        <message>
            <source> Outputs </source>
            <translation> Outputs </translation>
        </message>
        <message>
            <source>Change state of the output.</source>
            <translation>Change state of the output.</translation>
        </message>
        <message>
            <source> Actualization Delay </source>
            <translation> Actualization Delay </translation>
        </message>
        <message>
            <source>Delay between attemps to actualize inputs.</source>
            <translation>Delay between attemps to actualize inputs.</translation>
        </message>
        <message>
            <source>Time remaining.</source>
            <translation>Time remaining.</translation>
        </message>
        <message>
            <source>&amp;Actualize Now</source>
            <translation>&amp;Actualize Now</translation>
        </message>
        <message>
            <source>Read the inputs and outputs now</source>
            <translation>Read the inputs and outputs now</translation>
        </message>
        <message>
            <source>Commands waiting: %1</source>
            <translation>Commands waiting: %1</translation>
        </message>
        <message>
            <source>queued</source>
            <translation>queued</translation>
        </message>
        <message>
            <source>The connection: waiting, connected, or silent for how long</source>
            <translation>The connection: waiting, connected, or silent for how long</translation>
        </message>
        <message>
            <source>The station shown, or where Brantle listens</source>
            <translation>The station shown, or where Brantle listens</translation>
        </message>
        <message>
            <source>Queue:</source>
            <translation>Queue:</translation>
        </message>
        <message>
            <source>Connected</source>
            <translation>Connected</translation>
        </message>
        <message>
            <source>No connection</source>
            <translation>No connection</translation>
        </message>
        <message>
            <source>Connected stations: </source>
            <translation>Connected stations: </translation>
        </message>
        <message>
            <source>%1 received bytes not shown</source>
            <translation>%1 received bytes not shown</translation>
        </message>
        <message>
            <source>'%1' is not a valid integer value</source>
            <translation>'%1' is not a valid integer value</translation>
        </message>
        <message>
            <source>Stopping TCP server on port </source>
            <translation>Stopping TCP server on port </translation>
        </message>
        <message>
            <source>TCP server on port </source>
            <translation>TCP server on port </translation>
        </message>
        <message>
            <source> started successfully.</source>
            <translation> started successfully.</translation>
        </message>
        <message>
            <source>Brantle
<byte value="xd" />version </source>
            <translation>Brantle
<byte value="xd" />version </translation>
        </message>
        <message>
            <source>Listen on TCP port </source>
            <translation>Listen on TCP port </translation>
        </message>
        <message>
            <source>Not listening</source>
            <translation>Not listening</translation>
        </message>
        <message>
            <source>%1: %2 at %3</source>
            <translation>%1: %2 at %3</translation>
        </message>
        <message>
            <source>Fleet mode: every station its own command cycle</source>
            <translation>Fleet mode: every station its own command cycle</translation>
        </message>
        <message>
            <source>Classic mode: one command cycle for all stations</source>
            <translation>Classic mode: one command cycle for all stations</translation>
        </message>
        <message>
            <source>%1 at %2</source>
            <translation>%1 at %2</translation>
        </message>
        <message>
            <source>silent for %1 s</source>
            <translation>silent for %1 s</translation>
        </message>
        <message>
            <source>Serial port %1, %2 Bd</source>
            <translation>Serial port %1, %2 Bd</translation>
        </message>
    </context>
    <context>
        <name>TfrmMqttSettings</name>
        <message>
            <source>MQTT</source>
            <translation>MQTT</translation>
        </message>
        <message>
            <source>mqtt://host:1883 or mqtts://host:8883; empty: off</source>
            <translation>mqtt://host:1883 or mqtts://host:8883; empty: off</translation>
        </message>
        <message>
            <source>Publish discovery messages</source>
            <translation>Publish discovery messages</translation>
        </message>
        <message>
            <source>Read-only: refuse output commands</source>
            <translation>Read-only: refuse output commands</translation>
        </message>
        <message>
            <source>the system's certificate store</source>
            <translation>the system's certificate store</translation>
        </message>
        <message>
            <source>The file holds the password, or the user name and the password on two lines. Without a file they come from BRANTLE_MQTT_USERNAME and BRANTLE_MQTT_PASSWORD. No password is stored here.</source>
            <translation>The file holds the password, or the user name and the password on two lines. Without a file they come from BRANTLE_MQTT_USERNAME and BRANTLE_MQTT_PASSWORD. No password is stored here.</translation>
        </message>
        <message>
            <source>Broker:</source>
            <translation>Broker:</translation>
        </message>
        <message>
            <source>Topic prefix:</source>
            <translation>Topic prefix:</translation>
        </message>
        <message>
            <source>Discovery prefix:</source>
            <translation>Discovery prefix:</translation>
        </message>
        <message>
            <source>Password file:</source>
            <translation>Password file:</translation>
        </message>
        <message>
            <source>Password file</source>
            <translation>Password file</translation>
        </message>
        <message>
            <source>CA file:</source>
            <translation>CA file:</translation>
        </message>
        <message>
            <source>Certificate authority</source>
            <translation>Certificate authority</translation>
        </message>
        <message>
            <source>The bridge is off.</source>
            <translation>The bridge is off.</translation>
        </message>
        <message>
            <source>The bridge is connected.</source>
            <translation>The bridge is connected.</translation>
        </message>
        <message>
            <source>The bridge is waiting for its broker.</source>
            <translation>The bridge is waiting for its broker.</translation>
        </message>
    </context>
    <context>
        <name>TfrmSettings</name>
        <message>
            <source>Settings</source>
            <translation>Settings</translation>
        </message>
        <message>
            <source>Listen on TCP port:</source>
            <translation>Listen on TCP port:</translation>
        </message>
        <message>
            <source>(default is 5700)</source>
            <translation>(default is 5700)</translation>
        </message>
        <message>
            <source>OK</source>
            <translation>OK</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>Cancel</translation>
        </message>
        <message>
            <source>'%1' is not a valid integer value</source>
            <translation>'%1' is not a valid integer value</translation>
        </message>
    </context>
    <context>
        <name>VLumTerminal</name>
        <message>
            <source>Received data</source>
            <translation>Received data</translation>
        </message>
        <message>
            <source>Sent data</source>
            <translation>Sent data</translation>
        </message>
        <message>
            <source>Information</source>
            <translation>Information</translation>
        </message>
        <message>
            <source>Errors</source>
            <translation>Errors</translation>
        </message>
        <message>
            <source>Command progress</source>
            <translation>Command progress</translation>
        </message>
        <message>
            <source>Other messages</source>
            <translation>Other messages</translation>
        </message>
        <message>
            <source>Terminál</source>
            <translation>Terminal</translation>
        </message>
        <message>
            <source>Text to send to the stations</source>
            <translation>Text to send to the stations</translation>
        </message>
        <message>
            <source>Bytes to send, written in hex, e.g. 02 30 31</source>
            <translation>Bytes to send, written in hex, e.g. 02 30 31</translation>
        </message>
        <message>
            <source>Režim</source>
            <translation>Mode</translation>
        </message>
        <message>
            <source>Odeslat</source>
            <translation>Send</translation>
        </message>
        <message>
            <source>Odeslat s odřádkováním</source>
            <translation>Send with a line break</translation>
        </message>
        <message>
            <source>Přímo</source>
            <translation>Direct</translation>
        </message>
        <message>
            <source>Odeslat bez odřádkování</source>
            <translation>Send without a line break</translation>
        </message>
        <message>
            <source>Vymazat</source>
            <translation>Clear</translation>
        </message>
        <message>
            <source>Vymazat historii</source>
            <translation>Clear the history</translation>
        </message>
        <message>
            <source>Uvolnit okno</source>
            <translation>Undock</translation>
        </message>
        <message>
            <source>Uvolnit okno terminálu</source>
            <translation>Undock the terminal window</translation>
        </message>
        <message>
            <source>Milliseconds between the last two receptions</source>
            <translation>Milliseconds between the last two receptions</translation>
        </message>
        <message>
            <source>Milliseconds between the last two transmissions</source>
            <translation>Milliseconds between the last two transmissions</translation>
        </message>
        <message>
            <source>Paused, new lines: %1</source>
            <translation>Paused, new lines: %1</translation>
        </message>
        <message>
            <source>Close</source>
            <translation>Close</translation>
        </message>
        <message>
            <source>Find</source>
            <translation>Find</translation>
        </message>
        <message>
            <source>Text to find; Enter finds the next match</source>
            <translation>Text to find; Enter finds the next match</translation>
        </message>
        <message>
            <source>Find bytes written in hex, e.g. 02 30 31</source>
            <translation>Find bytes written in hex, e.g. 02 30 31</translation>
        </message>
        <message>
            <source>Match case</source>
            <translation>Match case</translation>
        </message>
        <message>
            <source>Previous (Shift+F3)</source>
            <translation>Previous (Shift+F3)</translation>
        </message>
        <message>
            <source>Next (F3)</source>
            <translation>Next (F3)</translation>
        </message>
        <message>
            <source>The current match and the number of all matches</source>
            <translation>The current match and the number of all matches</translation>
        </message>
        <message>
            <source>Kinds</source>
            <translation>Kinds</translation>
        </message>
        <message>
            <source>Kinds of lines shown</source>
            <translation>Kinds of lines shown</translation>
        </message>
        <message>
            <source>All stations</source>
            <translation>All stations</translation>
        </message>
        <message>
            <source>Show only this station's lines (an address without a port: on any port)</source>
            <translation>Show only this station's lines (an address without a port: on any port)</translation>
        </message>
        <message>
            <source>Contains text</source>
            <translation>Contains text</translation>
        </message>
        <message>
            <source>Show only lines that contain this text</source>
            <translation>Show only lines that contain this text</translation>
        </message>
        <message>
            <source>Clear the filter</source>
            <translation>Clear the filter</translation>
        </message>
        <message>
            <source>Resume</source>
            <translation>Resume</translation>
        </message>
        <message>
            <source>Show the held lines and go on</source>
            <translation>Show the held lines and go on</translation>
        </message>
        <message>
            <source>Find…	Ctrl+F</source>
            <translation>Find…	Ctrl+F</translation>
        </message>
        <message>
            <source>Filter…	Ctrl+Shift+F</source>
            <translation>Filter…	Ctrl+Shift+F</translation>
        </message>
        <message>
            <source>Pause	Pause</source>
            <translation>Pause	Pause</translation>
        </message>
        <message>
            <source>Export as text…</source>
            <translation>Export as text…</translation>
        </message>
        <message>
            <source>Export as CSV…</source>
            <translation>Export as CSV…</translation>
        </message>
        <message>
            <source>Export the selection as text…</source>
            <translation>Export the selection as text…</translation>
        </message>
        <message>
            <source>Export the selection as CSV…</source>
            <translation>Export the selection as CSV…</translation>
        </message>
        <message>
            <source>Export</source>
            <translation>Export</translation>
        </message>
        <message>
            <source>CSV (*.csv)</source>
            <translation>CSV (*.csv)</translation>
        </message>
        <message>
            <source>Text (*.txt *.log)</source>
            <translation>Text (*.txt *.log)</translation>
        </message>
        <message>
            <source>The file %1 cannot be written.</source>
            <translation>The file %1 cannot be written.</translation>
        </message>
        <message>
            <source>Invalid hex</source>
            <translation>Invalid hex</translation>
        </message>
        <message>
            <source>Not found</source>
            <translation>Not found</translation>
        </message>
    </context>
    <context>
        <name>ValueAge</name>
        <message>
            <source>%1: not read yet</source>
            <translation>%1: not read yet</translation>
        </message>
        <message>
            <source>%1 = %2, read %3 s ago%4</source>
            <translation>%1 = %2, read %3 s ago%4</translation>
        </message>
        <message>
            <source> (stale: not confirmed since)</source>
            <translation> (stale: not confirmed since)</translation>
        </message>
    </context>
    <context>
        <name>alarms::AlarmModel</name>
        <message>
            <source>normal</source>
            <translation>normal</translation>
        </message>
        <message>
            <source>unacknowledged</source>
            <translation>unacknowledged</translation>
        </message>
        <message>
            <source>acknowledged</source>
            <translation>acknowledged</translation>
        </message>
        <message>
            <source>returned, unacknowledged</source>
            <translation>returned, unacknowledged</translation>
        </message>
        <message>
            <source>shelved</source>
            <translation>shelved</translation>
        </message>
        <message>
            <source>suppressed</source>
            <translation>suppressed</translation>
        </message>
        <message>
            <source>Offline</source>
            <translation>Offline</translation>
        </message>
        <message>
            <source>Failed commands</source>
            <translation>Failed commands</translation>
        </message>
        <message numerus="yes">
            <source>%1: %2 station(s)</source>
            <translation>
                <numerusform>%1: %2 station</numerusform>
                <numerusform>%1: %2 stations</numerusform>
            </translation>
        </message>
        <message>
            <source>Priority</source>
            <translation>Priority</translation>
        </message>
        <message>
            <source>Station</source>
            <translation>Station</translation>
        </message>
        <message>
            <source>Alarm</source>
            <translation>Alarm</translation>
        </message>
        <message>
            <source>State</source>
            <translation>State</translation>
        </message>
        <message>
            <source>Raised</source>
            <translation>Raised</translation>
        </message>
        <message>
            <source>By</source>
            <translation>By</translation>
        </message>
        <message>
            <source>Acknowledged</source>
            <translation>Acknowledged</translation>
        </message>
    </context>
</TS>
