<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="cs_CZ">
    <context>
        <name>CommandFailure</name>
        <message>
            <source>no reply after %1 sends</source>
            <translation>žádná odpověď po %1 odesláních</translation>
        </message>
        <message>
            <source>reply with a bad checksum</source>
            <translation>odpověď s chybným kontrolním součtem</translation>
        </message>
        <message>
            <source>reply with an error digit that is no hex digit</source>
            <translation>odpověď s chybovou číslicí, která není šestnáctková</translation>
        </message>
        <message>
            <source>error digit %1</source>
            <translation>chybová číslice %1</translation>
        </message>
        <message>
            <source>reply rejected</source>
            <translation>odpověď odmítnuta</translation>
        </message>
        <message>
            <source>refused: no station to send it to</source>
            <translation>odmítnuto: není stanice, které by se poslal</translation>
        </message>
        <message>
            <source>the station disconnected before it answered</source>
            <translation>stanice se odpojila dřív, než odpověděla</translation>
        </message>
        <message>
            <source>dropped by a change of mode</source>
            <translation>zahozeno při změně režimu</translation>
        </message>
    </context>
    <context>
        <name>FormPlacement</name>
        <message>
            <source>Cannot write the window placement to %1.</source>
            <translation>Umístění oken nelze zapsat do %1.</translation>
        </message>
    </context>
    <context>
        <name>SerialConfigDialog</name>
        <message>
            <source>%1 Properties</source>
            <translation>Vlastnosti %1</translation>
        </message>
        <message>
            <source>None</source>
            <translation>Žádná</translation>
        </message>
        <message>
            <source>Odd</source>
            <translation>Lichá</translation>
        </message>
        <message>
            <source>Even</source>
            <translation>Sudá</translation>
        </message>
        <message>
            <source>Mark</source>
            <translation>Značka</translation>
        </message>
        <message>
            <source>Space</source>
            <translation>Mezera</translation>
        </message>
        <message>
            <source>Off</source>
            <translation>Vypnuto</translation>
        </message>
        <message>
            <source>On</source>
            <translation>Zapnuto</translation>
        </message>
        <message>
            <source>Handshake</source>
            <translation>Handshake</translation>
        </message>
        <message>
            <source>Toggle</source>
            <translation>Přepínání</translation>
        </message>
        <message>
            <source>XOn/XOff when sending</source>
            <translation>XOn/XOff při odesílání</translation>
        </message>
        <message>
            <source>XOn/XOff when receiving</source>
            <translation>XOn/XOff při příjmu</translation>
        </message>
        <message>
            <source>Bits per second:</source>
            <translation>Bitů za sekundu:</translation>
        </message>
        <message>
            <source>Data bits:</source>
            <translation>Datové bity:</translation>
        </message>
        <message>
            <source>Parity:</source>
            <translation>Parita:</translation>
        </message>
        <message>
            <source>Stop bits:</source>
            <translation>Stop bity:</translation>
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
            <translation>Alarmy</translation>
        </message>
        <message>
            <source>Priority</source>
            <translation>Priorita</translation>
        </message>
        <message>
            <source>returned, unacknowledged</source>
            <translation>odezněl, nepotvrzený</translation>
        </message>
        <message>
            <source>&amp;Acknowledge</source>
            <translation>&amp;Potvrdit</translation>
        </message>
        <message>
            <source>Acknowledge the selected alarms</source>
            <translation>Potvrdit vybrané alarmy</translation>
        </message>
        <message>
            <source>Acknowledge s&amp;tation</source>
            <translation>Potvrdit s&amp;tanici</translation>
        </message>
        <message>
            <source>Acknowledge every alarm of the selected alarm's station</source>
            <translation>Potvrdit všechny alarmy stanice vybraného alarmu</translation>
        </message>
        <message>
            <source>Acknowledge a&amp;ll</source>
            <translation>Potvrdit &amp;vše</translation>
        </message>
        <message>
            <source>Acknowledge every alarm in the list</source>
            <translation>Potvrdit všechny alarmy v seznamu</translation>
        </message>
        <message>
            <source>&amp;Alarms</source>
            <translation>&amp;Alarmy</translation>
        </message>
        <message numerus="yes">
            <source>%n alarm(s) — %1</source>
            <translation>
                <numerusform>%n alarm — %1</numerusform>
                <numerusform>%n alarmy — %1</numerusform>
                <numerusform>%n alarmů — %1</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>%n alarm(s), %1 unacknowledged</source>
            <translation>
                <numerusform>%n alarm, nepotvrzených %1</numerusform>
                <numerusform>%n alarmy, nepotvrzených %1</numerusform>
                <numerusform>%n alarmů, nepotvrzených %1</numerusform>
            </translation>
        </message>
    </context>
    <context>
        <name>TAlarmNotifier</name>
        <message>
            <source>M&amp;ute alarm sound</source>
            <translation>&amp;Ztlumit zvuk alarmů</translation>
        </message>
        <message>
            <source>No beep when an urgent alarm is raised</source>
            <translation>Bez pípnutí při vyhlášení naléhavého alarmu</translation>
        </message>
        <message>
            <source>Alarm, priority %1: %2</source>
            <translation>Alarm, priorita %1: %2</translation>
        </message>
        <message>
            <source>%1 urgent alarms raised</source>
            <translation>Vyhlášeno naléhavých alarmů: %1</translation>
        </message>
        <message>
            <source>and %1 more</source>
            <translation>a dalších %1</translation>
        </message>
    </context>
    <context>
        <name>TStationEditor</name>
        <message>
            <source>identity %1</source>
            <translation>identita %1</translation>
        </message>
        <message>
            <source>Station %1</source>
            <translation>Stanice %1</translation>
        </message>
        <message>
            <source> s</source>
            <translation> s</translation>
        </message>
        <message>
            <source>no offline alarm</source>
            <translation>bez alarmu offline</translation>
        </message>
        <message>
            <source>An offline alarm after this long without a valid reply</source>
            <translation>Alarm offline po takové době bez platné odpovědi</translation>
        </message>
        <message>
            <source>&amp;Name:</source>
            <translation>&amp;Název:</translation>
        </message>
        <message>
            <source>&amp;Location:</source>
            <translation>&amp;Umístění:</translation>
        </message>
        <message>
            <source>N&amp;otes:</source>
            <translation>Po&amp;známky:</translation>
        </message>
        <message>
            <source>O&amp;ffline after:</source>
            <translation>O&amp;ffline po:</translation>
        </message>
        <message>
            <source>What the elements are called</source>
            <translation>Jak se prvky jmenují</translation>
        </message>
        <message>
            <source>Element alarms</source>
            <translation>Alarmy prvků</translation>
        </message>
        <message>
            <source>Element</source>
            <translation>Prvek</translation>
        </message>
        <message>
            <source>Value</source>
            <translation>Hodnota</translation>
        </message>
        <message>
            <source>Priority</source>
            <translation>Priorita</translation>
        </message>
        <message>
            <source>Text</source>
            <translation>Text</translation>
        </message>
        <message>
            <source>A&amp;dd alarm</source>
            <translation>Přidat a&amp;larm</translation>
        </message>
        <message>
            <source>&amp;Remove alarm</source>
            <translation>&amp;Odebrat alarm</translation>
        </message>
        <message>
            <source>1 most urgent .. 4</source>
            <translation>1 nejnaléhavější .. 4</translation>
        </message>
        <message>
            <source>There is no station list to save to.</source>
            <translation>Není seznam stanic, do kterého by se dalo uložit.</translation>
        </message>
        <message>
            <source>The station list could not be saved: %1</source>
            <translation>Seznam stanic nelze uložit: %1</translation>
        </message>
    </context>
    <context>
        <name>TStationsModel</name>
        <message>
            <source>Station</source>
            <translation>Stanice</translation>
        </message>
        <message>
            <source>Address</source>
            <translation>Adresa</translation>
        </message>
        <message>
            <source>Connected since</source>
            <translation>Připojena od</translation>
        </message>
        <message>
            <source>Last reply</source>
            <translation>Poslední odpověď</translation>
        </message>
        <message>
            <source>Success %</source>
            <translation>Úspěšnost %</translation>
        </message>
        <message>
            <source>RTT ms</source>
            <translation>RTT ms</translation>
        </message>
        <message>
            <source>RTT mean</source>
            <translation>RTT průměr</translation>
        </message>
        <message>
            <source>RTT max</source>
            <translation>RTT max</translation>
        </message>
        <message>
            <source>Bytes in</source>
            <translation>Bajty přijaté</translation>
        </message>
        <message>
            <source>Bytes out</source>
            <translation>Bajty odeslané</translation>
        </message>
        <message>
            <source>Timeouts</source>
            <translation>Vypršení</translation>
        </message>
        <message>
            <source>Bad frames</source>
            <translation>Vadné rámce</translation>
        </message>
        <message>
            <source>Last failure</source>
            <translation>Poslední selhání</translation>
        </message>
        <message>
            <source>%1 at %2</source>
            <translation>%1 v %2</translation>
        </message>
        <message>
            <source>%1: the last command for it failed: %2 at %3</source>
            <translation>%1: poslední příkaz pro něj selhal: %2 v %3</translation>
        </message>
        <message>
            <source>Name</source>
            <translation>Název</translation>
        </message>
        <message>
            <source>Unacknowledged alarm, priority %1</source>
            <translation>Nepotvrzený alarm, priorita %1</translation>
        </message>
    </context>
    <context>
        <name>TStationsWindow</name>
        <message>
            <source>Stations</source>
            <translation>Stanice</translation>
        </message>
        <message>
            <source>Filter (any column)</source>
            <translation>Filtr (kterýkoli sloupec)</translation>
        </message>
        <message>
            <source>Show only the stations whose row contains this text, in any column</source>
            <translation>Zobrazit jen stanice, jejichž řádek obsahuje tento text v kterémkoli sloupci</translation>
        </message>
        <message>
            <source>Stations shown, of all connected</source>
            <translation>Zobrazené stanice ze všech připojených</translation>
        </message>
        <message>
            <source>&amp;Timeline...</source>
            <translation>Časová &amp;osa...</translation>
        </message>
        <message>
            <source>&amp;Stations</source>
            <translation>&amp;Stanice</translation>
        </message>
        <message numerus="yes">
            <source>%n station(s)</source>
            <translation>
                <numerusform>%n stanice</numerusform>
                <numerusform>%n stanice</numerusform>
                <numerusform>%n stanic</numerusform>
            </translation>
        </message>
        <message numerus="yes">
            <source>%1 of %n station(s)</source>
            <translation>
                <numerusform>%1 z %n stanice</numerusform>
                <numerusform>%1 z %n stanic</numerusform>
                <numerusform>%1 z %n stanic</numerusform>
            </translation>
        </message>
        <message>
            <source>No history is kept.</source>
            <translation>Historie se neukládá.</translation>
        </message>
        <message>
            <source>The history of the chosen station.</source>
            <translation>Historie vybrané stanice.</translation>
        </message>
        <message>
            <source>&amp;Edit station…</source>
            <translation>&amp;Upravit stanici…</translation>
        </message>
        <message>
            <source>Name, labels and alarms of the chosen station</source>
            <translation>Název, popisky a alarmy vybrané stanice</translation>
        </message>
        <message>
            <source>There is no station list.</source>
            <translation>Není seznam stanic.</translation>
        </message>
    </context>
    <context>
        <name>TTimelineView</name>
        <message>
            <source>Timeline</source>
            <translation>Časová osa</translation>
        </message>
        <message>
            <source>The station whose history is drawn</source>
            <translation>Stanice, jejíž historie se kreslí</translation>
        </message>
        <message>
            <source>Last hour</source>
            <translation>Poslední hodina</translation>
        </message>
        <message>
            <source>Last day</source>
            <translation>Poslední den</translation>
        </message>
        <message>
            <source>Last week</source>
            <translation>Poslední týden</translation>
        </message>
        <message>
            <source>How far back the history is drawn, up to now</source>
            <translation>Jak daleko do minulosti se historie kreslí, až do teď</translation>
        </message>
        <message>
            <source>&amp;Reload</source>
            <translation>&amp;Načíst znovu</translation>
        </message>
        <message>
            <source>Read the history again</source>
            <translation>Přečíst historii znovu</translation>
        </message>
        <message>
            <source>&amp;Whole span</source>
            <translation>&amp;Celé období</translation>
        </message>
        <message>
            <source>Show the whole span again after zooming or panning</source>
            <translation>Po přiblížení nebo posunu znovu ukázat celé období</translation>
        </message>
        <message>
            <source>&amp;Export CSV...</source>
            <translation>&amp;Export CSV...</translation>
        </message>
        <message>
            <source>Write the events of the range on screen to a CSV file</source>
            <translation>Zapsat události zobrazeného rozsahu do souboru CSV</translation>
        </message>
        <message>
            <source>What the timeline is doing or found</source>
            <translation>Co časová osa dělá nebo našla</translation>
        </message>
        <message>
            <source>Station:</source>
            <translation>Stanice:</translation>
        </message>
        <message>
            <source>Timeline - %1</source>
            <translation>Časová osa - %1</translation>
        </message>
        <message>
            <source>failed</source>
            <translation>selhání</translation>
        </message>
        <message>
            <source>connected</source>
            <translation>připojeno</translation>
        </message>
        <message>
            <source>inputs</source>
            <translation>vstupy</translation>
        </message>
        <message>
            <source>outputs</source>
            <translation>výstupy</translation>
        </message>
        <message>
            <source>failed command</source>
            <translation>selhaný příkaz</translation>
        </message>
        <message>
            <source>%1 - %2: %3 events, %4 failed commands</source>
            <translation>%1 - %2: událostí %3, selhaných příkazů %4</translation>
        </message>
        <message>
            <source>Reading the history...</source>
            <translation>Čte se historie...</translation>
        </message>
        <message>
            <source>No station chosen.</source>
            <translation>Není vybrána žádná stanice.</translation>
        </message>
        <message>
            <source>No history is kept.</source>
            <translation>Historie se neukládá.</translation>
        </message>
        <message>
            <source>Export CSV</source>
            <translation>Export CSV</translation>
        </message>
        <message>
            <source>Cannot write %1: %2</source>
            <translation>Nelze zapsat %1: %2</translation>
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
            <translation>&amp;Nastavení...</translation>
        </message>
        <message>
            <source>Terminal</source>
            <translation>Terminal</translation>
        </message>
        <message>
            <source>&amp;Mode</source>
            <translation>&amp;Režim</translation>
        </message>
        <message>
            <source>&amp;Fleet mode</source>
            <translation>Režim &amp;flotily</translation>
        </message>
        <message>
            <source>Every station its own command cycle; the panel shows one station</source>
            <translation>Každá stanice má vlastní cyklus příkazů; panel ukazuje jednu stanici</translation>
        </message>
        <message>
            <source>&amp;MQTT...</source>
            <translation>&amp;MQTT...</translation>
        </message>
        <message>
            <source>Settings of the bridge to an MQTT broker</source>
            <translation>Nastavení mostu k MQTT brokeru</translation>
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
            <translation>Čtení vstupů selhalo: po 10 odesláních žádná platná odpověď.</translation>
        </message>
        <message>
            <source>The last command for this output has failed: no valid reply after 10 sends.</source>
            <translation>Poslední příkaz pro tento výstup selhal: po 10 odesláních žádná platná odpověď.</translation>
        </message>
        <message>
            <source> Inputs </source>
            <translation> Inputs </translation>
        </message>
        <message>
            <source>Input X%1: green when on</source>
            <translation>Vstup X%1: zelený, když je sepnutý</translation>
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
            <translation>Přečíst vstupy a výstupy hned</translation>
        </message>
        <message>
            <source>Commands waiting: %1</source>
            <translation>Čekajících příkazů: %1</translation>
        </message>
        <message>
            <source>queued</source>
            <translation>ve frontě</translation>
        </message>
        <message>
            <source>The connection: waiting, connected, or silent for how long</source>
            <translation>Spojení: čeká, připojeno, nebo jak dlouho mlčí</translation>
        </message>
        <message>
            <source>The station shown, or where Brantle listens</source>
            <translation>Zobrazená stanice, nebo kde Brantle naslouchá</translation>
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
            <translation>Nezobrazeno přijatých bajtů: %1</translation>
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
            <translation>Nenaslouchá</translation>
        </message>
        <message>
            <source>%1: %2 at %3</source>
            <translation>%1: %2 v %3</translation>
        </message>
        <message>
            <source>Fleet mode: every station its own command cycle</source>
            <translation>Režim flotily: každá stanice má vlastní cyklus příkazů</translation>
        </message>
        <message>
            <source>Classic mode: one command cycle for all stations</source>
            <translation>Klasický režim: jeden cyklus příkazů pro všechny stanice</translation>
        </message>
        <message>
            <source>%1 at %2</source>
            <translation>%1 v %2</translation>
        </message>
        <message>
            <source>silent for %1 s</source>
            <translation>mlčí %1 s</translation>
        </message>
        <message>
            <source>Serial port %1, %2 Bd</source>
            <translation>Sériový port %1, %2 Bd</translation>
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
            <translation>mqtt://host:1883 nebo mqtts://host:8883; prázdné: vypnuto</translation>
        </message>
        <message>
            <source>Publish discovery messages</source>
            <translation>Zveřejňovat zprávy pro vyhledání (discovery)</translation>
        </message>
        <message>
            <source>Read-only: refuse output commands</source>
            <translation>Jen ke čtení: odmítat příkazy pro výstupy</translation>
        </message>
        <message>
            <source>the system's certificate store</source>
            <translation>úložiště certifikátů systému</translation>
        </message>
        <message>
            <source>The file holds the password, or the user name and the password on two lines. Without a file they come from BRANTLE_MQTT_USERNAME and BRANTLE_MQTT_PASSWORD. No password is stored here.</source>
            <translation>Soubor obsahuje heslo, nebo jméno uživatele a heslo na dvou řádcích. Bez souboru se berou z BRANTLE_MQTT_USERNAME a BRANTLE_MQTT_PASSWORD. Žádné heslo se zde neukládá.</translation>
        </message>
        <message>
            <source>Broker:</source>
            <translation>Broker:</translation>
        </message>
        <message>
            <source>Topic prefix:</source>
            <translation>Předpona témat:</translation>
        </message>
        <message>
            <source>Discovery prefix:</source>
            <translation>Předpona pro discovery:</translation>
        </message>
        <message>
            <source>Password file:</source>
            <translation>Soubor s heslem:</translation>
        </message>
        <message>
            <source>Password file</source>
            <translation>Soubor s heslem</translation>
        </message>
        <message>
            <source>CA file:</source>
            <translation>Soubor certifikační autority:</translation>
        </message>
        <message>
            <source>Certificate authority</source>
            <translation>Certifikační autorita</translation>
        </message>
        <message>
            <source>The bridge is off.</source>
            <translation>Most je vypnutý.</translation>
        </message>
        <message>
            <source>The bridge is connected.</source>
            <translation>Most je připojený.</translation>
        </message>
        <message>
            <source>The bridge is waiting for its broker.</source>
            <translation>Most čeká na svůj broker.</translation>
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
            <translation>Přijatá data</translation>
        </message>
        <message>
            <source>Sent data</source>
            <translation>Odeslaná data</translation>
        </message>
        <message>
            <source>Information</source>
            <translation>Informace</translation>
        </message>
        <message>
            <source>Errors</source>
            <translation>Chyby</translation>
        </message>
        <message>
            <source>Command progress</source>
            <translation>Průběh příkazů</translation>
        </message>
        <message>
            <source>Other messages</source>
            <translation>Ostatní zprávy</translation>
        </message>
        <message>
            <source>Terminál</source>
            <translation>Terminál</translation>
        </message>
        <message>
            <source>Text to send to the stations</source>
            <translation>Text k odeslání stanicím</translation>
        </message>
        <message>
            <source>Bytes to send, written in hex, e.g. 02 30 31</source>
            <translation>Bajty k odeslání zapsané šestnáctkově, např. 02 30 31</translation>
        </message>
        <message>
            <source>Režim</source>
            <translation>Režim</translation>
        </message>
        <message>
            <source>Odeslat</source>
            <translation>Odeslat</translation>
        </message>
        <message>
            <source>Odeslat s odřádkováním</source>
            <translation>Odeslat s odřádkováním</translation>
        </message>
        <message>
            <source>Přímo</source>
            <translation>Přímo</translation>
        </message>
        <message>
            <source>Odeslat bez odřádkování</source>
            <translation>Odeslat bez odřádkování</translation>
        </message>
        <message>
            <source>Vymazat</source>
            <translation>Vymazat</translation>
        </message>
        <message>
            <source>Vymazat historii</source>
            <translation>Vymazat historii</translation>
        </message>
        <message>
            <source>Uvolnit okno</source>
            <translation>Uvolnit okno</translation>
        </message>
        <message>
            <source>Uvolnit okno terminálu</source>
            <translation>Uvolnit okno terminálu</translation>
        </message>
        <message>
            <source>Milliseconds between the last two receptions</source>
            <translation>Milisekundy mezi posledními dvěma přijatými daty</translation>
        </message>
        <message>
            <source>Milliseconds between the last two transmissions</source>
            <translation>Milisekundy mezi posledními dvěma odeslanými daty</translation>
        </message>
        <message>
            <source>Paused, new lines: %1</source>
            <translation>Pozastaveno, nových řádků: %1</translation>
        </message>
        <message>
            <source>Close</source>
            <translation>Zavřít</translation>
        </message>
        <message>
            <source>Find</source>
            <translation>Najít</translation>
        </message>
        <message>
            <source>Text to find; Enter finds the next match</source>
            <translation>Hledaný text; Enter najde další výskyt</translation>
        </message>
        <message>
            <source>Find bytes written in hex, e.g. 02 30 31</source>
            <translation>Hledat bajty zapsané šestnáctkově, např. 02 30 31</translation>
        </message>
        <message>
            <source>Match case</source>
            <translation>Rozlišovat velká a malá písmena</translation>
        </message>
        <message>
            <source>Previous (Shift+F3)</source>
            <translation>Předchozí (Shift+F3)</translation>
        </message>
        <message>
            <source>Next (F3)</source>
            <translation>Další (F3)</translation>
        </message>
        <message>
            <source>The current match and the number of all matches</source>
            <translation>Pořadí vybraného výskytu a počet všech výskytů</translation>
        </message>
        <message>
            <source>Kinds</source>
            <translation>Druhy</translation>
        </message>
        <message>
            <source>Kinds of lines shown</source>
            <translation>Zobrazené druhy řádků</translation>
        </message>
        <message>
            <source>All stations</source>
            <translation>Všechny stanice</translation>
        </message>
        <message>
            <source>Show only this station's lines (an address without a port: on any port)</source>
            <translation>Zobrazit jen řádky této stanice (adresa bez portu: na kterémkoli portu)</translation>
        </message>
        <message>
            <source>Contains text</source>
            <translation>Obsahuje text</translation>
        </message>
        <message>
            <source>Show only lines that contain this text</source>
            <translation>Zobrazit jen řádky, které obsahují tento text</translation>
        </message>
        <message>
            <source>Clear the filter</source>
            <translation>Zrušit filtr</translation>
        </message>
        <message>
            <source>Resume</source>
            <translation>Pokračovat</translation>
        </message>
        <message>
            <source>Show the held lines and go on</source>
            <translation>Zobrazit zadržené řádky a pokračovat ve výpisu</translation>
        </message>
        <message>
            <source>Find…	Ctrl+F</source>
            <translation>Najít…	Ctrl+F</translation>
        </message>
        <message>
            <source>Filter…	Ctrl+Shift+F</source>
            <translation>Filtr…	Ctrl+Shift+F</translation>
        </message>
        <message>
            <source>Pause	Pause</source>
            <translation>Pozastavit	Pause</translation>
        </message>
        <message>
            <source>Export as text…</source>
            <translation>Exportovat jako text…</translation>
        </message>
        <message>
            <source>Export as CSV…</source>
            <translation>Exportovat jako CSV…</translation>
        </message>
        <message>
            <source>Export the selection as text…</source>
            <translation>Exportovat výběr jako text…</translation>
        </message>
        <message>
            <source>Export the selection as CSV…</source>
            <translation>Exportovat výběr jako CSV…</translation>
        </message>
        <message>
            <source>Export</source>
            <translation>Exportovat</translation>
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
            <translation>Soubor %1 nelze zapsat.</translation>
        </message>
        <message>
            <source>Invalid hex</source>
            <translation>Neplatný hex</translation>
        </message>
        <message>
            <source>Not found</source>
            <translation>Nenalezeno</translation>
        </message>
    </context>
    <context>
        <name>ValueAge</name>
        <message>
            <source>%1: not read yet</source>
            <translation>%1: zatím nečteno</translation>
        </message>
        <message>
            <source>%1 = %2, read %3 s ago%4</source>
            <translation>%1 = %2, čteno před %3 s%4</translation>
        </message>
        <message>
            <source> (stale: not confirmed since)</source>
            <translation> (zastaralé: od té doby nepotvrzeno)</translation>
        </message>
    </context>
    <context>
        <name>alarms::AlarmModel</name>
        <message>
            <source>normal</source>
            <translation>normální</translation>
        </message>
        <message>
            <source>unacknowledged</source>
            <translation>nepotvrzený</translation>
        </message>
        <message>
            <source>acknowledged</source>
            <translation>potvrzený</translation>
        </message>
        <message>
            <source>returned, unacknowledged</source>
            <translation>odezněl, nepotvrzený</translation>
        </message>
        <message>
            <source>shelved</source>
            <translation>odložený</translation>
        </message>
        <message>
            <source>suppressed</source>
            <translation>potlačený</translation>
        </message>
        <message>
            <source>Offline</source>
            <translation>Offline</translation>
        </message>
        <message>
            <source>Failed commands</source>
            <translation>Selhané příkazy</translation>
        </message>
        <message numerus="yes">
            <source>%1: %2 station(s)</source>
            <translation>
                <numerusform>%1: %2 stanice</numerusform>
                <numerusform>%1: %2 stanice</numerusform>
                <numerusform>%1: %2 stanic</numerusform>
            </translation>
        </message>
        <message>
            <source>Priority</source>
            <translation>Priorita</translation>
        </message>
        <message>
            <source>Station</source>
            <translation>Stanice</translation>
        </message>
        <message>
            <source>Alarm</source>
            <translation>Alarm</translation>
        </message>
        <message>
            <source>State</source>
            <translation>Stav</translation>
        </message>
        <message>
            <source>Raised</source>
            <translation>Vyhlášen</translation>
        </message>
        <message>
            <source>By</source>
            <translation>Kdo</translation>
        </message>
        <message>
            <source>Acknowledged</source>
            <translation>Potvrzen</translation>
        </message>
    </context>
</TS>
